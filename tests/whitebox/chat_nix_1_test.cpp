// chat-nix-1 from the inside: its source compiled in with main renamed, so
// the tables and the operations can be called directly, and with the
// monotonic clock it reads settable by the tests.
#include "texts.h"
#include "test_clock.h"
#define main chat_nix_1_main
#include "chat-nix-1.cpp"
#undef main
#undef clock_gettime

#include "slot_index.h"

#define STAGE 1
#define SUITE(name) ChatNix1##name
#define SERVER_READ cb_server_read
#define CLIENT_READ cb_client_read

// The program's row of texts: the names its reports give its functions.
namespace stage
{
const harness::Texts &texts = harness::texts_of("chat-nix-1");
}

#include "procedural_cases.h"
#include "timer_cases.h"
