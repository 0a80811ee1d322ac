// The Linux lines' send_all, on the system's own sockets.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "send_contract.h"
#include "sockets.h"

namespace
{

// A listener on 127.0.0.1, on a port of the system's choosing.
int listener(int backlog, struct sockaddr_in *addr)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    // The port is still zero at the bind, so getsockname must write the chosen one back into
    // *addr, or callers would have no port to connect to.
    if (l == -1 || bind(l, (struct sockaddr *)addr, sizeof *addr) == -1 ||
        listen(l, backlog) == -1 || getsockname(l, (struct sockaddr *)addr, &len) == -1) {
        if (l != -1)
            close(l);
        return -1;
    }
    return l;
}

bool set_nonblocking(int fd)
{
    // The flags are read first and O_NONBLOCK added, as F_SETFL replaces the whole set.
    return fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
}

// The calls of the cases, on the system's own sockets.
struct Posix {
    static constexpr const char *name = "posix";
    static constexpr int would_block = EAGAIN, not_connected = ENOTCONN, ended = EPIPE,
                         not_a_socket = EBADF;

    static bool pair(handle *ours, handle *peer)
    {
        struct sockaddr_in addr;
        int l = listener(1, &addr);
        if (l == -1)
            return false;
        int c = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = c != -1 && connect(c, (struct sockaddr *)&addr, sizeof addr) == 0;
        int a = ok ? accept(l, NULL, NULL) : -1;
        ::close(l);
        if (a == -1 || !set_nonblocking(c)) {
            if (c != -1)
                ::close(c);
            if (a != -1)
                ::close(a);
            return false;
        }
        *ours = c;
        *peer = a;
        return true;
    }

    // A listener with room for one queued connection, which one fills: the
    // next connect's SYN is dropped, and tried again only a second later.
    static bool pending(handle *ours, handle held[2])
    {
        struct sockaddr_in addr;
        int l = listener(0, &addr);
        if (l == -1)
            return false;
        int filler = socket(AF_INET, SOCK_STREAM, 0);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = filler != -1 && connect(filler, (struct sockaddr *)&addr, sizeof addr) == 0 &&
                  s != -1 && set_nonblocking(s) &&
                  connect(s, (struct sockaddr *)&addr, sizeof addr) == -1 && errno == EINPROGRESS;
        struct pollfd pfd = {s, POLLOUT, 0};
        ok = ok && poll(&pfd, 1, 100) == 0; // still pending
        if (!ok) {
            for (int fd : {l, filler, s})
                if (fd != -1)
                    ::close(fd);
            return false;
        }
        *ours = s;
        held[0] = l;
        held[1] = filler;
        return true;
    }

    static int send_all(handle s, const char *buf, int n, FILE *out)
    {
        return ::send_all((int)s, buf, n, out);
    }

    static int error(void) { return errno; }

    static int receive_now(handle s, char *buf, int n)
    {
        return (int)recv((int)s, buf, n, MSG_DONTWAIT);
    }

    static bool readable(handle s, int ms)
    {
        struct pollfd pfd = {(int)s, POLLIN, 0};
        return poll(&pfd, 1, ms) == 1;
    }

    static int peer_send(handle s, const char *buf, int n)
    {
        return (int)send((int)s, buf, n, MSG_NOSIGNAL);
    }

    static int peer_receive(handle s, char *buf, int n) { return (int)recv((int)s, buf, n, 0); }

    static void end_stream(handle s) { shutdown((int)s, SHUT_WR); }

    static void close(handle s) { ::close((int)s); }

    static const char *error_name(int error) { return strerror(error); }

    static bool gone(int error) { return error == ECONNRESET || error == EPIPE; }
};

} // namespace

const send_impl posix_send_impl = send_impl_of<Posix>();
