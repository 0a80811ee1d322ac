// The whole send of the Windows line (send_all.h), on both builds: Winsock
// itself on Windows, the layer on Linux.
#include <stdio.h>

#include "send_all.h"
#include "winsock_layer.h"

// The Winsock calls of the whole send.
struct wsa_net {
    typedef SOCKET handle;
    static const int ENDED = WSAECONNRESET;

    static int send_some(SOCKET s, const char *buf, int n) { return send(s, buf, n, 0); }
    static int receive(SOCKET s, char *buf, int n) { return recv(s, buf, n, 0); }
    static int error(void) { return WSAGetLastError(); }
    static void set_error(int error) { WSASetLastError(error); }
    static bool would_block(int error) { return error == WSAEWOULDBLOCK; }
    static bool interrupted(int error) { return error == WSAEINTR; }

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

    static int wait(SOCKET s, bool *readable, bool *writable)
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
};

int wsa_send_all(SOCKET s, const char *buf, int n, FILE *out)
{
    return send_whole<wsa_net>(s, buf, n, out);
}
