// What the files of the Linux Winsock layer share; no program reads this.
//
//   winsock_layer.cpp   Winsock's calls over POSIX, and the console runtime's
//   winsock_select.cpp  the sets and select
//   winsock_state.cpp   what the layer keeps of each socket, and when a
//                       failed connect shows
//   winsock_codes.cpp   the WSA codes of the system's errors
//
// Read after the system's headers, with CHAT_WINSOCK_LAYER_IMPLEMENTATION
// defined: the layer's own names are then qualified, the system's bare.
#ifndef CHAT_CORE_WINSOCK_LAYER_PARTS_H
#define CHAT_CORE_WINSOCK_LAYER_PARTS_H

#include <stdint.h>
#include <time.h>

#include "winsock_layer.h"

namespace wsl
{

// winsock_layer.cpp: whether WSAStartup has succeeded; and a failure, its
// WSA code kept for WSAGetLastError, SOCKET_ERROR returned.
bool started(void);
int fail(int code);
int fail_errno(void); // the WSA code of errno

// A handle is a descriptor; INVALID_SOCKET is no descriptor.
inline int fd_of(SOCKET s)
{
    return s > (SOCKET)INT32_MAX ? -1 : (int)s;
}

// winsock_codes.cpp: the WSA code of a system error (errno), and of a
// resolver error.
int wsa_code(int error);
int wsa_gai_code(int error);

// winsock_state.cpp: what Winsock shows of a socket differently from
// Linux, one fact a field, so that recording one never erases another.
enum connect_state {
    CONNECT_NONE,    // no connect here, or one select has seen succeed
    CONNECT_PENDING, // connect said WSAEWOULDBLOCK; select has not seen it end
    CONNECT_FAILED,  // it failed: select reports it in the except set only,
                     // from CONNECT_FAIL_DELAY after the attempt, until closed
};

struct socket_state {
    connect_state connect;
    int connect_error;             // CONNECT_FAILED: the WSA code of why
    struct timespec connect_since; // CONNECT_PENDING, CONNECT_FAILED: the attempt
    // Shut down here: every later receive (send) fails with WSAESHUTDOWN, and
    // a socket shut for receiving is readable only once its peer has closed.
    bool shut_receive;
    bool shut_send;
};

// The state of s.  Every handle below handle_capacity has a record of its
// own; any other handle has only the blank one, as has a socket the layer
// knows nothing of.
const socket_state &state_of(SOCKET s);

// The record of s, to write a fact in.  A program connects and shuts down
// only sockets it watches, all below handle_capacity: a fact about any
// other handle is a fault in the program, and fails a check.
socket_state &record_of(SOCKET s);

// A socket closed: nothing is known of its handle any more.
void forget_state(SOCKET s);

// Shut down here for receiving (SD_RECEIVE) or sending (SD_SEND)?
bool shut(SOCKET s, int direction);

// The attempt of a connect on s, begun now: pending, or failed with error.
void record_connect(SOCKET s, connect_state state, int error);

// A connect select has not seen succeed: pending, or failed.
bool unsettled(SOCKET s);

// A pending connect that poll shows ended (revents): its outcome, kept.  One
// that ended connected to itself counts as refused.
void settle(SOCKET s, short revents);

// A connect not yet seen to succeed, asked of the system now: Winsock sends
// and receives nothing on it.
bool not_connected(SOCKET s);

// Milliseconds until the failed connect recorded in st may show; 0 once it
// may.
int ms_until_failure_shows(const socket_state &st);

// A failed connect select may report now.
bool failure_shown(SOCKET s);

} // namespace wsl

#endif
