// The forward of one chunk on the Windows line, on both builds: Winsock
// itself on Windows, the layer on Linux.  Winsock has no flag that makes one
// send non-blocking, so the server makes every peer's socket non-blocking
// when it accepts it.  A blocking send that SO_SNDTIMEO cuts short would
// leave the connection in an undefined state on Windows.
#include "forward.h"
#include "winsock_layer.h"

// The Winsock calls of the forward (forward.h).
struct wsa_net {
    typedef SOCKET handle;
    static const SOCKET NONE = INVALID_SOCKET;
    static const int STALLED = WSAETIMEDOUT;

    static int send_some(SOCKET s, const char *buf, int n) { return send(s, buf, n, 0); }
    static int error(void) { return WSAGetLastError(); }
    static bool would_block(int error) { return error == WSAEWOULDBLOCK; }
    static bool interrupted(int error) { return error == WSAEINTR; }

    static void warn(int error)
    {
        WSASetLastError(error);
        wsa_perror("WW send");
    }

    static void wait_for_room(const SOCKET *s, int count, int ms)
    {
        fd_set writefds;
        FD_ZERO(&writefds);
        for (int i = 0; i < count; i++)
            FD_SET(s[i], &writefds);
        struct timeval tv = {ms / 1000, ms % 1000 * 1000};
        select(0, NULL, &writefds, NULL, &tv);
    }
};

static forward<wsa_net> relay;

void wsa_relay_begin(const char *buf, int n)
{
    relay.begin(buf, n);
}
void wsa_relay_send(SOCKET s)
{
    relay.send_to(s);
}
void wsa_relay_end(void)
{
    relay.end();
}
SOCKET wsa_relay_dropped(void)
{
    return relay.dropped();
}
