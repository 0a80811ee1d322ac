// The record the Linux Winsock layer keeps of each socket: what Winsock
// shows of it that Linux would not (a pending or failed connect, a
// shutdown), one record per handle, so that no socket's facts crowd out
// another's and none is ever dropped unsaid.
#define CHAT_WINSOCK_LAYER_IMPLEMENTATION
#include "check.h"
#include "winsock_layer_parts.h"

namespace wsl
{

static socket_state states[handle_capacity];
static const socket_state blank = {};

const socket_state &state_of(SOCKET s)
{
    return s < handle_capacity ? states[s] : blank;
}

socket_state &record_of(SOCKET s)
{
    CHECK(s < handle_capacity);
    return states[s];
}

void forget_state(SOCKET s)
{
    if (s < handle_capacity)
        states[s] = blank;
}

} // namespace wsl
