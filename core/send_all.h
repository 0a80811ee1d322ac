// The whole send of a typed line, one body for both builds: send_all
// (sockets.h) on the Linux lines, wsa_send_all (wsa_send_all.h) on the
// Windows line, each instantiating send_whole below with its own calls.
//
// The contract, the same on both:
// - It sends all n bytes, in order, and returns n; or it returns -1
//   (SOCKET_ERROR) with the error set (errno, or WSAGetLastError).  It
//   never returns a short count: bytes that went out before a failure are
//   not counted.
// - While the socket has no room it waits for room and meanwhile receives:
//   what arrives is written to out at once.  Two peers that both wait to
//   send to each other through the relay would otherwise lock each other.
// - So what it receives is gone from the socket: a loop that saw the
//   socket readable before the send may find it empty, and its handler
//   then takes EAGAIN (WSAEWOULDBLOCK) as no event.
// - A peer that is gone: -1 with the reason the system gives (ECONNRESET,
//   EPIPE; WSAECONNRESET, WSAECONNABORTED); a peer that ends the stream while
//   the send waits gives EPIPE (WSAECONNRESET, which the layer makes of
//   EPIPE).
//   It raises no SIGPIPE.
// - A connect still pending is not waited for: -1 with ENOTCONN
//   (WSAENOTCONN).  A socket never connected fails as the system says:
//   EPIPE on Linux, WSAENOTCONN on Windows.
// - A socket that is not one: -1 with EBADF (WSAENOTSOCK).
// - out that cannot be written: -1, errno says why.
#ifndef CHAT_CORE_SEND_ALL_H
#define CHAT_CORE_SEND_ALL_H

#include <stdio.h>

#define CHUNK 1460 // bytes one receive takes while a send waits for room

// Net gives a build's calls (posix_net.h, wsa_net.h): handle, its socket
// type; send_some and receive, one call each, -1 on failure; error and
// set_error; would_block and interrupted, of an error; connected, false
// with the error set while a connect is pending; wait_either, until the
// socket is readable or writable; and ENDED, the error of a stream that
// ends.

// One receive while a send waits, passed on to out at once.
template <class Net>
int pass_received(typename Net::handle s, FILE *out)
{
    char buf[CHUNK];
    int n = Net::receive(s, buf, sizeof buf);
    if (n == -1 && (Net::would_block(Net::error()) || Net::interrupted(Net::error())))
        return 0;
    if (n == 0)
        Net::set_error(Net::ENDED); // what waits cannot go
    if (n <= 0)
        return -1;
    if (fwrite(buf, 1, n, out) != (size_t)n || fflush(out) == EOF)
        return -1;
    return 0;
}

// Waits until s can take more, receiving meanwhile.
template <class Net>
int wait_for_room(typename Net::handle s, FILE *out)
{
    for (;;) {
        bool readable, writable;
        if (Net::wait_either(s, &readable, &writable) == -1) {
            if (Net::interrupted(Net::error()))
                continue;
            return -1;
        }
        if (readable && pass_received<Net>(s, out) == -1)
            return -1;
        if (writable)
            return 0;
    }
}

template <class Net>
int send_whole(typename Net::handle s, const char *buf, int n, FILE *out)
{
    int sent = 0;
    while (sent < n) {
        int rv = Net::send_some(s, buf + sent, n - sent);
        if (rv > 0) {
            sent += rv;
            continue;
        }
        if (rv == -1 && Net::interrupted(Net::error()))
            continue;
        if (rv == -1 && !Net::would_block(Net::error()))
            return -1;
        // A connect still pending has no room either; it is not waited for.
        if (!Net::connected(s) || wait_for_room<Net>(s, out) == -1)
            return -1;
    }
    return n;
}

#endif
