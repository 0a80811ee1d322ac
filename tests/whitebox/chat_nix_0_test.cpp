// chat-nix-0 from the inside: its source compiled in with main renamed, so
// the table and the operations can be called directly.
#define main chat_nix_0_main
#include "chat-nix-0.cpp"
#undef main

#include "slot_index.h"

#define STAGE 0
#define SUITE(name) ChatNix0##name
#define SERVER_READ cb_server_read
#define CLIENT_READ cb_client_read
#include "procedural_cases.h"
