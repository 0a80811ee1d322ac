// The Winsock calls of the forward (forward.h) and of the whole send
// (send_all.h), one record for both, so that every call has one
// definition: Winsock itself on Windows, the layer on Linux.  Read by
// core's sources only; a program never sees it.
#ifndef CHAT_CORE_WSA_NET_H
#define CHAT_CORE_WSA_NET_H

#include "winsock_layer.h"
#include "wsa_errors.h"

struct wsa_net {
    typedef SOCKET handle;
    static const SOCKET NONE = INVALID_SOCKET;
    static const int STALLED = WSAETIMEDOUT; // a peer that took nothing for RELAY_STALL ms
    // A stream that ended while a send waited, as the layer makes EPIPE.
    static const int ENDED = WSAECONNRESET;

    // One send, which waits or not as the socket's mode says: the typed
    // line's socket is non-blocking.
    static int send_some(SOCKET s, const char *buf, int n) { return send(s, buf, n, 0); }

    // One send that never waits.  Winsock has no flag that makes one send
    // so, and a blocking send that SO_SNDTIMEO cuts short would leave the
    // connection in an undefined state on Windows: the server makes every
    // peer's socket non-blocking when it accepts it.
    static int send_now(SOCKET s, const char *buf, int n) { return send(s, buf, n, 0); }

    static int receive(SOCKET s, char *buf, int n) { return recv(s, buf, n, 0); }
    static int error(void) { return WSAGetLastError(); }
    static void set_error(int error) { WSASetLastError(error); }
    static bool would_block(int error) { return error == WSAEWOULDBLOCK; }
    static bool interrupted(int error) { return error == WSAEINTR; }

    // A peer that has gone: it reset the connection, or it was aborted here.
    static bool gone(int error) { return error == WSAECONNRESET || error == WSAECONNABORTED; }

    // Winsock fails a send on a pending connect with WSAENOTCONN, and so
    // does the layer; but under Wine it fails as one without room, and a
    // wait for room would then never end if the connect failed (that shows
    // in the except set only).  So on Windows the peer's name is asked, as
    // on Linux.
#ifdef _WIN32
    static bool connected(SOCKET s)
    {
        struct sockaddr_storage peer;
        int len = sizeof peer;
        return getpeername(s, (struct sockaddr *)&peer, &len) == 0;
    }
#else
    static bool connected(SOCKET)
    {
        return true;
    }
#endif

    // Until s is readable or writable.
    static int wait_either(SOCKET s, bool *readable, bool *writable)
    {
        fd_set readfds, writefds;
        FD_ZERO(&readfds);
        FD_ZERO(&writefds);
        FD_SET(s, &readfds);
        FD_SET(s, &writefds);
        if (select(0, &readfds, &writefds, NULL, NULL) == SOCKET_ERROR)
            return -1;
        *readable = FD_ISSET(s, &readfds);
        *writable = FD_ISSET(s, &writefds);
        return 0;
    }

    // Until one of the count peers in s has room, ms at most.
    static void wait_any_writable(const SOCKET *s, int count, int ms)
    {
        fd_set writefds;
        FD_ZERO(&writefds);
        for (int i = 0; i < count; i++)
            FD_SET(s[i], &writefds);
        struct timeval tv = {ms / 1000, ms % 1000 * 1000};
        select(0, NULL, &writefds, NULL, &tv);
    }

    static void warn(int error)
    {
        WSASetLastError(error);
        wsa_perror("WW send");
    }
};

#endif
