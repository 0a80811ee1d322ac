// What the files of the Linux Winsock layer share; no program reads this.
//
//   winsock_layer.cpp        Winsock's names and calls over POSIX
//   winsock_codes.cpp        the WSA codes of the system's errors
//   winsock_state.cpp        the record the layer keeps of each socket
//   winsock_host_timing.cpp  when a Windows host lets an outcome show
//   winsock_hardening.cpp    what keeps a program standing on Linux where
//                            it stands on Windows
//
// Read after the system's headers, with CHAT_WINSOCK_LAYER_IMPLEMENTATION
// defined: the layer's own names are then qualified, the system's bare.
#ifndef CHAT_CORE_WINSOCK_LAYER_PARTS_H
#define CHAT_CORE_WINSOCK_LAYER_PARTS_H

#include <time.h>

#include "winsock_layer.h"

namespace wsl
{

// The WSA code of a system error (errno), and of a resolver error.
int wsa_code(int error);
int wsa_gai_code(int error);

// What Winsock shows of a socket differently from Linux, one fact a field,
// so that recording one never erases another.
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

// The host's timing: milliseconds until the failed connect recorded in st
// may show; 0 once it may.
int ms_until_failure_shows(const socket_state &st);

// The hardening, at WSAStartup: no SIGPIPE, and no socket on a standard
// stream's number.
void harden_process(void);

// The hardening, after an accept on listener failed: a peer left waiting
// for want of a descriptor is turned away.  errno is kept.
void turn_away_waiting_peer(int listener);

// The hardening, when a pending connect on fd ended with the system error
// error: ECONNREFUSED in place of 0 if it ended connected to itself.
int refuse_self_connection(int fd, int error);

} // namespace wsl

#endif
