// What the Linux Winsock layer adds so that a program of the Windows line
// stands on Linux what it stands on Windows: a standard output nobody reads
// (Winsock has no SIGPIPE), a closed standard stream (Windows keeps sockets
// apart from them), running out of descriptors (Windows has no small limit
// of them), and a retry handed its own port as the one it connects to.  The
// calls that do the work are the Linux lines' own (core/sockets.h).
#include <errno.h>
#include <signal.h>

#define CHAT_WINSOCK_LAYER_IMPLEMENTATION
#include "sockets.h"
#include "winsock_layer_parts.h"

namespace wsl
{

// A write to a closed standard output then fails, and the program's check
// ends it, as on Windows; and descriptors 0, 1 and 2 are open before any
// socket is made, so that none takes a standard stream's number.
void harden_process(void)
{
    signal(SIGPIPE, SIG_IGN);
    reserve_descriptors();
}

// Out of descriptors, the peer would stay queued and the listener readable:
// the server's loop would find it there on every turn.
void turn_away_waiting_peer(int listener)
{
    shed_waiting_peer(listener);
}

// A retry to a free port can be handed that port as its own and end up
// connected to itself: no server took it, so it is refused.
int refuse_self_connection(int fd, int error)
{
    if (error == 0 && drop_self_connection(fd))
        return ECONNREFUSED;
    return error;
}

} // namespace wsl
