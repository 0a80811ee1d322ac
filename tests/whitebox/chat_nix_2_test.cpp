// chat-nix-2 from the inside: its source compiled in with main renamed, so
// the tables and the operations can be called directly, and with the
// monotonic clock it reads settable by the tests.
#include "texts.h"
#define PROGRAM_SOURCE "chat-nix-2.cpp"
#include "program_source.h"

#include "adapter.h"
#include "record_pointer.h"

// How chat-nix-2 names what the shared cases use.
struct Program : RecordPointer {
    // The program's row of texts: the names its reports give its functions.
    static inline const harness::Texts &texts = harness::texts_of("chat-nix-2");

    static int server_read(handle_t h, int fd) { return cb_server_read(h, fd); }
    static constexpr const char *server_read_name = "cb_server_read";
    static int client_read(handle_t h, int fd) { return cb_client_read(h, fd); }
};
template struct whitebox::ProceduralAdapter<Program>;

// The suites of its cases.
#define STAGE_TEST ChatNix2Test
#define TIMER_TEST ChatNix2TimerTest
#define REOPEN_TEST ChatNix2ReopenTest

#include "procedural_cases.h"
#include "timer_cases.h"
