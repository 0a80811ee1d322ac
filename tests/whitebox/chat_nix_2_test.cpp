// chat-nix-2 from the inside: its source compiled in with main renamed, so
// the tables and the operations can be called directly, and with the
// monotonic clock it reads settable by the tests.
#include "texts.h"
#define PROGRAM_SOURCE "chat-nix-2.cpp"
#include "program_source.h"

#include "adapter.h"
#include "record_pointer.h"

// How chat-nix-2 names what the shared cases use, and what it has.
struct Program : RecordPointer {
    // The program's row of texts: the names its reports give its functions.
    static inline const harness::Texts &texts = harness::texts_of("chat-nix-2");

    static constexpr int (*server_read)(handle_t h, int fd) = cb_server_read;
    static constexpr const char *server_read_name = "cb_server_read";
    static constexpr int (*client_read)(handle_t h, int fd) = cb_client_read;

    // Its timers, and a lost connection tried again from one of them.
    static constexpr whitebox::Timers<handle_t> timers = {timer, sizeof timer, client_open1,
                                                          client_reopen};

    // The handlers call the reads by name: no record holds a callback.
    static constexpr void (*add_cb)(handle_t h, int (*cb_read)(handle_t h, int fd)) = NULL;
};
template struct whitebox::ProceduralAdapter<Program>;

// The suites of its cases.
#define PROGRAM_TEST ChatNix2Test
#define TIMER_TEST ChatNix2TimerTest
#define REOPEN_TEST ChatNix2ReopenTest

#include "procedural_cases.h"
#include "timer_cases.h"
