// What the Linux Winsock layer keeps of each socket, and when it lets it
// show: what Winsock shows of a socket that Linux would not (a pending or
// failed connect, a shutdown), one record per handle, so that no socket's
// facts crowd out another's and none is ever dropped unsaid; and a failed
// connect shown as late as a Windows host would show it, not as soon as
// Linux knows it.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#define CHAT_WINSOCK_LAYER_IMPLEMENTATION
#include "check.h"
#include "sockets.h"
#include "winsock_layer_parts.h"

// A Windows host answers a reset to its SYN by sending the SYN again, up to
// three more times about 500 ms apart: no failed connect shows sooner.  A
// client that tries again at once then tries about once a second.
#define CONNECT_FAIL_DELAY 1000 // ms from the attempt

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

bool shut(SOCKET s, int direction)
{
    const socket_state &st = state_of(s);
    return direction == SD_RECEIVE ? st.shut_receive : st.shut_send;
}

void record_connect(SOCKET s, connect_state state, int error)
{
    socket_state &st = record_of(s);
    st.connect = state;
    st.connect_error = error;
    clock_gettime(CLOCK_MONOTONIC, &st.connect_since);
}

bool unsettled(SOCKET s)
{
    return state_of(s).connect != CONNECT_NONE;
}

// A retry to a free port can be handed that port as its own and end up
// connected to itself: no server took it, so it is refused.
static int refuse_self_connection(int fd, int error)
{
    if (error == 0 && drop_self_connection(fd))
        return ECONNREFUSED;
    return error;
}

void settle(SOCKET s, short revents)
{
    if (state_of(s).connect != CONNECT_PENDING || !(revents & (POLLOUT | POLLERR | POLLHUP)))
        return;
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &error, &len);
    error = refuse_self_connection(fd_of(s), error);
    socket_state &st = record_of(s);
    // A reset comes only after the connect succeeded: the peer took the
    // connection and dropped it before select saw it.  That is a lost
    // connection, read as one, not a failed connect.
    if (error == 0 || error == ECONNRESET) {
        st.connect = CONNECT_NONE;
        return;
    }
    st.connect = CONNECT_FAILED;
    st.connect_error = wsa_code(error);
}

// Linux would hand the pending error to the send instead, and select could
// then no longer tell that the connect failed.
bool not_connected(SOCKET s)
{
    if (state_of(s).connect == CONNECT_PENDING) {
        struct pollfd pfd = {fd_of(s), POLLOUT, 0};
        if (poll(&pfd, 1, 0) == 1)
            settle(s, pfd.revents);
    }
    return unsettled(s);
}

int ms_until_failure_shows(const socket_state &st)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (st.connect_since.tv_sec - now.tv_sec) * 1000LL +
                   (st.connect_since.tv_nsec - now.tv_nsec) / 1000000 + CONNECT_FAIL_DELAY;
    return ms > 0 ? (int)ms : 0;
}

bool failure_shown(SOCKET s)
{
    const socket_state &st = state_of(s);
    return st.connect == CONNECT_FAILED && ms_until_failure_shows(st) == 0;
}

} // namespace wsl
