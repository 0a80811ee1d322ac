// chat-nix-0 from the inside: its source compiled in with main renamed, so
// the table and the operations can be called directly.
#include "texts.h"
#define PROGRAM_SOURCE "chat-nix-0.cpp"
#include "program_source.h"

#include "adapter.h"
#include "slot_index.h"

// How chat-nix-0 names what the shared cases use, and what it has.
struct Program : SlotIndex {
    // The program's row of texts: the names its reports give its functions.
    static inline const harness::Texts &texts = harness::texts_of("chat-nix-0");

    static constexpr int (*server_read)(handle_t h, int fd) = cb_server_read;
    static constexpr const char *server_read_name = "cb_server_read";
    static constexpr int (*client_read)(handle_t h, int fd) = cb_client_read;

    // No timers: a lost connection ends the client.
    static constexpr whitebox::Timers<handle_t> timers = {};

    // The handlers call the reads by name: no record holds a callback.
    static constexpr void (*add_cb)(handle_t h, int (*cb_read)(handle_t h, int fd)) = NULL;
};
template struct whitebox::ProceduralAdapter<Program>;

// The suites of its cases.
#define PROGRAM_TEST ChatNix0Test

#include "procedural_cases.h"
