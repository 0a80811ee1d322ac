// chat-nix-0 from the inside: its source compiled in with main renamed, so
// the table and the operations can be called directly.
#include "texts.h"
#define main chat_nix_0_main
#include "chat-nix-0.cpp"
#undef main

#include "slot_index.h"

#define STAGE 0
#define SUITE(name) ChatNix0##name
#define SERVER_READ cb_server_read
#define CLIENT_READ cb_client_read

// The program's row of texts: the names its reports give its functions.
namespace stage
{
const harness::Texts &texts = harness::texts_of("chat-nix-0");
}

#include "procedural_cases.h"
