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

// One thread plays both sides: the blocking connect completes against the listener's queue before
// accept is called. Only ours is made non-blocking; the peer stays blocking, so peer_receive can
// wait for bytes. On failure neither handle is set and nothing stays open.
bool pair(handle *ours, handle *peer)
{
    struct sockaddr_in addr;
    int l = listener(1, &addr);
    if (l == -1)
        return false;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = c != -1 && connect(c, (struct sockaddr *)&addr, sizeof addr) == 0;
    int a = ok ? accept(l, NULL, NULL) : -1;
    close(l);
    if (a == -1 || !set_nonblocking(c)) {
        if (c != -1)
            close(c);
        if (a != -1)
            close(a);
        return false;
    }
    *ours = c;
    *peer = a;
    return true;
}

// A listener with room for one queued connection, which one fills: the
// next connect's SYN is dropped, and tried again only a second later.
bool pending(handle *ours, handle held[2])
{
    struct sockaddr_in addr;
    int l = listener(0, &addr);
    if (l == -1)
        return false;
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    // s must be non-blocking before its connect, which would otherwise wait here. errno is read
    // straight after that connect, before another call can change it.
    bool ok = filler != -1 && connect(filler, (struct sockaddr *)&addr, sizeof addr) == 0 &&
              s != -1 && set_nonblocking(s) &&
              connect(s, (struct sockaddr *)&addr, sizeof addr) == -1 && errno == EINPROGRESS;
    struct pollfd pfd = {s, POLLOUT, 0};
    // A connect that had succeeded or failed would make the descriptor ready, so no event in 100
    // ms means it is undecided.
    ok = ok && poll(&pfd, 1, 100) == 0; // still pending
    if (!ok) {
        for (int fd : {l, filler, s})
            if (fd != -1)
                close(fd);
        return false;
    }
    *ours = s;
    // The caller now owns the listener and the filler too, and keeps both open while it needs s
    // pending: they hold the queue full.
    held[0] = l;
    held[1] = filler;
    return true;
}

int send_all_(handle s, const char *buf, int n, FILE *out)
{
    return send_all((int)s, buf, n, out);
}

int error(void)
{
    return errno;
}

int receive_now(handle s, char *buf, int n)
{
    // MSG_DONTWAIT applies to this call alone: with nothing queued it gives -1 and EAGAIN, even on
    // a blocking socket.
    return (int)recv((int)s, buf, n, MSG_DONTWAIT);
}

bool readable(handle s, int ms)
{
    struct pollfd pfd = {(int)s, POLLIN, 0};
    // End of stream and errors count as readable too, so true does not promise bytes.
    return poll(&pfd, 1, ms) == 1;
}

int peer_send(handle s, const char *buf, int n)
{
    // Without MSG_NOSIGNAL a SIGPIPE from the peer's side would be taken for one raised by the
    // send under test.
    return (int)send((int)s, buf, n, MSG_NOSIGNAL);
}

int peer_receive(handle s, char *buf, int n)
{
    return (int)recv((int)s, buf, n, 0);
}

void end_stream(handle s)
{
    // Only the sending half closes: s can still receive.
    shutdown((int)s, SHUT_WR);
}

void close_(handle s)
{
    close((int)s);
}

const char *error_name(int error)
{
    return strerror(error);
}

bool gone(int error)
{
    // A reset connection can give either: ECONNRESET when the reset is first reported, EPIPE on a
    // later send.
    return error == ECONNRESET || error == EPIPE;
}

send_impl implementation(void)
{
    send_impl i;
    i.name = "posix";
    i.pair = pair;
    i.pending = pending;
    i.send_all = send_all_;
    i.error = error;
    i.receive_now = receive_now;
    i.readable = readable;
    i.peer_send = peer_send;
    i.peer_receive = peer_receive;
    i.end_stream = end_stream;
    i.close = close_;
    i.error_name = error_name;
    i.would_block = EAGAIN;
    i.not_connected = ENOTCONN;
    i.ended = EPIPE;
    i.not_a_socket = EBADF;
    i.gone = gone;
    return i;
}

} // namespace

const send_impl posix_send_impl = implementation();
