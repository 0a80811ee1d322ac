// chat-nix-0 from the inside: its source compiled in with main renamed, so
// the table and the operations can be called directly.
#include "texts.h"
#define PROGRAM_SOURCE "chat-nix-0.cpp"
#include "program_source.h"

#include "adapter.h"
#include "slot_index.h"

// How chat-nix-0 names what the shared cases use.
struct Program : SlotIndex {
    // The program's row of texts: the names its reports give its functions.
    static inline const harness::Texts &texts = harness::texts_of("chat-nix-0");

    static int server_read(handle_t h, int fd) { return cb_server_read(h, fd); }
    static constexpr const char *server_read_name = "cb_server_read";
    static int client_read(handle_t h, int fd) { return cb_client_read(h, fd); }
};
template struct whitebox::ProceduralAdapter<Program>;

// The suites of its cases.
#define STAGE_TEST ChatNix0Test

#include "procedural_cases.h"
