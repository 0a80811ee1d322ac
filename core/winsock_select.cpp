// The Linux Winsock layer's sets and select: counted arrays of handles, a
// failed non-blocking connect shown in the except set alone and as late as
// a Windows host shows it (winsock_state.cpp), a socket shut down here
// readable only once its peer has closed.
#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#define CHAT_WINSOCK_LAYER_IMPLEMENTATION
#include "winsock_layer_parts.h"

namespace wsl
{

int __WSAFDIsSet(SOCKET s, fd_set *set)
{
    for (unsigned int i = 0; i < set->fd_count; i++)
        if (set->fd_array[i] == s)
            return 1;
    return 0;
}

enum which_set { READ_SET, WRITE_SET, EXCEPT_SET };

// What select asks of one socket.
struct watch {
    SOCKET s;
    bool read, write, except;
};

// Adds the members of set to the n watches in w; returns the new count.
static unsigned int add_watches(watch *w, unsigned int n, const fd_set *set, which_set which)
{
    if (set == NULL)
        return n;
    for (unsigned int i = 0; i < set->fd_count; i++) {
        unsigned int j = 0;
        while (j < n && w[j].s != set->fd_array[i])
            j++;
        if (j == n)
            w[n++] = {set->fd_array[i], false, false, false};
        w[j].read |= which == READ_SET;
        w[j].write |= which == WRITE_SET;
        w[j].except |= which == EXCEPT_SET;
    }
    return n;
}

// A socket shut down for receiving here becomes readable when its peer has
// closed as well: the connection has then ended on both sides.
static bool peer_closed(SOCKET s)
{
    struct tcp_info info;
    socklen_t len = sizeof info;
    if (::getsockopt(fd_of(s), IPPROTO_TCP, TCP_INFO, &info, &len) == -1)
        return true;
    return info.tcpi_state == TCP_TIME_WAIT || info.tcpi_state == TCP_CLOSE ||
           info.tcpi_state == TCP_CLOSING;
}

// Keeps the members of set that are ready for what it asks; returns how many.
static int keep(fd_set *set, const watch *w, const struct pollfd *pfd, which_set which)
{
    if (set == NULL)
        return 0;
    unsigned int kept = 0;
    for (unsigned int i = 0; i < set->fd_count; i++) {
        unsigned int j = 0;
        while (w[j].s != set->fd_array[i])
            j++;
        SOCKET s = w[j].s;
        short ev = pfd[j].revents;
        bool ready;
        if (unsettled(s))
            ready = which == EXCEPT_SET && failure_shown(s);
        else if (which == READ_SET)
            ready = shut(s, SD_RECEIVE) ? peer_closed(s) : (ev & (POLLIN | POLLHUP | POLLERR));
        else if (which == WRITE_SET)
            ready = (ev & POLLOUT) != 0;
        else
            ready = false;
        if (ready)
            set->fd_array[kept++] = set->fd_array[i];
    }
    set->fd_count = kept;
    return kept;
}

// One poll of what the sets ask, for at most ms (-1: no limit); the sets
// keep what is ready.  It may end early with nothing ready: a connect that
// failed but may not show yet.
static int select_once(fd_set *readfds, fd_set *writefds, fd_set *exceptfds, int ms)
{
    watch w[3 * fd_capacity];
    unsigned int n = add_watches(w, 0, readfds, READ_SET);
    n = add_watches(w, n, writefds, WRITE_SET);
    n = add_watches(w, n, exceptfds, EXCEPT_SET);

    struct pollfd pfd[3 * fd_capacity];
    for (unsigned int i = 0; i < n; i++) {
        SOCKET s = w[i].s;
        pfd[i].fd = fd_of(s);
        pfd[i].events = 0;
        pfd[i].revents = 0;
        if (w[i].read)
            pfd[i].events |= POLLIN;
        // The end of a pending connect is seen as writable.
        if (w[i].write || state_of(s).connect == CONNECT_PENDING)
            pfd[i].events |= POLLOUT;
        // A failed connect is not asked about again: it shows in the except
        // set once its time has come, and the wait ends then.
        const socket_state &st = state_of(s);
        if (st.connect == CONNECT_FAILED) {
            pfd[i].fd = -1;
            int due = ms_until_failure_shows(st);
            if (w[i].except && (ms == -1 || ms > due))
                ms = due;
        }
        // Ready at once: a shut-down socket whose peer has closed.  Linux
        // reports any shut-down socket at once, so it is asked about by its
        // state instead.
        if (w[i].read && shut(s, SD_RECEIVE) && peer_closed(s))
            ms = 0;
        if (shut(s, SD_RECEIVE) && !w[i].write)
            pfd[i].fd = -1;
    }

    if (poll(pfd, n, ms) == -1)
        return fail_errno();
    for (unsigned int i = 0; i < n; i++) {
        if (pfd[i].revents & POLLNVAL)
            return fail(WSAENOTSOCK);
        settle(w[i].s, pfd[i].revents);
    }

    int count = keep(readfds, w, pfd, READ_SET);
    count += keep(writefds, w, pfd, WRITE_SET);
    count += keep(exceptfds, w, pfd, EXCEPT_SET);
    return count;
}

static long long ms_since(const struct timespec &t)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - t.tv_sec) * 1000LL + (now.tv_nsec - t.tv_nsec) / 1000000;
}

// Winsock's select: nfds is ignored, the sets are counted arrays, a failed
// non-blocking connect shows in the except set alone and a successful one
// nowhere, and a wait on empty sets is an error.  It returns 0 only once
// the timeout has passed.
int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
           const struct timeval *timeout)
{
    (void)nfds;
    if (!started())
        return fail(WSANOTINITIALISED);
    if ((readfds == NULL || readfds->fd_count == 0) &&
        (writefds == NULL || writefds->fd_count == 0) &&
        (exceptfds == NULL || exceptfds->fd_count == 0))
        return fail(WSAEINVAL);

    int ms = -1;
    if (timeout != NULL)
        ms = timeout->tv_sec * 1000 + (timeout->tv_usec + 999) / 1000;
    // The sets as asked, for every round: a round that ends early empties them.
    fd_set asked[3];
    fd_set *sets[3] = {readfds, writefds, exceptfds};
    for (int i = 0; i < 3; i++)
        if (sets[i] != NULL)
            asked[i] = *sets[i];
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int left = ms == -1 ? -1 : (int)std::max(0LL, ms - ms_since(start));
        int count = select_once(readfds, writefds, exceptfds, left);
        if (count != 0 || left == 0)
            return count;
        for (int i = 0; i < 3; i++)
            if (sets[i] != NULL)
                *sets[i] = asked[i];
    }
}

} // namespace wsl
