// The Linux calls of the forward (forward.h) and of the whole send
// (send_all.h), one record for both, so that every call has one
// definition.  Read by core's sources only; a program never sees it.
#ifndef CHAT_CORE_POSIX_NET_H
#define CHAT_CORE_POSIX_NET_H

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>

#include "forward.h"

struct posix_net {
    typedef int handle;
    static const int NONE = -1;
    static const int STALLED = EAGAIN; // a peer that took nothing for RELAY_STALL ms
    static const int ENDED = EPIPE;    // a stream that ended while a send waited

    // One send, which waits or not as the socket's mode says: the typed
    // line's socket is non-blocking.
    static int send_some(int fd, const char *buf, int n)
    {
        return (int)::send(fd, buf, n, MSG_NOSIGNAL);
    }

    // One send that never waits, by its flag alone: the relay's peers stay
    // in blocking mode.
    static int send_now(int fd, const char *buf, int n)
    {
        return (int)::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    static int receive(int fd, char *buf, int n) { return (int)::recv(fd, buf, n, 0); }
    static int error(void) { return errno; }
    static void set_error(int error) { errno = error; }
    static bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
    static bool interrupted(int error) { return error == EINTR; }

    // A peer that has gone: it reset the connection, or closed it and the
    // reset came back.
    static bool gone(int error) { return error == ECONNRESET || error == EPIPE; }

    // A send on a pending connect fails as one without room, EAGAIN; only
    // the peer's name tells the two apart.
    static bool connected(int fd)
    {
        struct sockaddr_storage peer;
        socklen_t len = sizeof peer;
        return getpeername(fd, (struct sockaddr *)&peer, &len) == 0;
    }

    // Until fd is readable or writable.  A hang-up or an error counts as
    // readable: the receive reports it.
    static int wait_either(int fd, bool *readable, bool *writable)
    {
        struct pollfd pfd = {fd, POLLIN | POLLOUT, 0};
        if (poll(&pfd, 1, -1) == -1)
            return -1;
        if (pfd.revents & POLLNVAL) {
            errno = EBADF;
            return -1;
        }
        *readable = pfd.revents & (POLLIN | POLLHUP | POLLERR);
        *writable = pfd.revents & POLLOUT;
        return 0;
    }

    // Until one of the count peers in fds has room, ms at most.
    static void wait_any_writable(const int *fds, int count, int ms)
    {
        struct pollfd pfd[PEERMAX];
        for (int i = 0; i < count; i++)
            pfd[i] = {fds[i], POLLOUT, 0};
        poll(pfd, count, ms);
    }

    static void warn(int error)
    {
        errno = error;
        perror("WW send");
    }
};

#endif
