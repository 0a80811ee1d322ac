// The Windows line's wsa_send_all: over the layer on Linux, over Winsock
// itself in the Windows build.
#include <initializer_list>
#include <string>

#include "send_contract.h"
#ifndef _WIN32
#include "ports.h"
#endif

// Last: from here on the Winsock names are the layer's on Linux.
#include "winsock_layer.h"
#include "wsa_errors.h"
#include "wsa_send_all.h"

namespace
{

bool started(void)
{
    static bool ok = [] {
        WSADATA data;
        return WSAStartup(0x0202, &data) == 0;
    }();
    return ok;
}

struct addrinfo *loopback(int port)
{
    struct addrinfo hints = {}, *res = NULL;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &res) != 0)
        return NULL;
    return res;
}

// Binds l to 127.0.0.1: the port, or -1.  Windows chooses one; on Linux a
// port from the tests' own range, as the layer names no bound address.
int bind_loopback(SOCKET l)
{
#ifdef _WIN32
    struct addrinfo *res = loopback(0);
    int ok = res != NULL && bind(l, res->ai_addr, (int)res->ai_addrlen) == 0;
    if (res != NULL)
        freeaddrinfo(res);
    struct sockaddr_in addr;
    int len = sizeof addr;
    if (!ok || getsockname(l, (struct sockaddr *)&addr, &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
#else
    // The tests' ports are free but for connections closed before, as a
    // server binds them.
    int port = harness::free_port();
    int one = 1;
    struct addrinfo *res = loopback(port);
    int ok = res != NULL &&
             setsockopt(l, SOL_SOCKET, SO_REUSEADDR, (const char *)&one, sizeof one) == 0 &&
             bind(l, res->ai_addr, (int)res->ai_addrlen) == 0;
    if (res != NULL)
        freeaddrinfo(res);
    return ok ? port : -1;
#endif
}

// A listener on 127.0.0.1 and its port.
SOCKET listener(int backlog, int *port)
{
    SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
    if (l == INVALID_SOCKET)
        return l;
    *port = bind_loopback(l);
    if (*port == -1 || listen(l, backlog) != 0) {
        closesocket(l);
        return INVALID_SOCKET;
    }
    return l;
}

// Connects s to the port; a non-blocking s may be left pending.
int connect_to(SOCKET s, int port)
{
    struct addrinfo *res = loopback(port);
    if (res == NULL)
        return SOCKET_ERROR;
    int rv = connect(s, res->ai_addr, (int)res->ai_addrlen);
    int error = WSAGetLastError();
    freeaddrinfo(res);
    WSASetLastError(error);
    return rv;
}

bool set_nonblocking(SOCKET s)
{
    u_long one = 1;
    return ioctlsocket(s, FIONBIO, &one) == 0;
}

void close_all(std::initializer_list<SOCKET> handles)
{
    for (SOCKET s : handles)
        if (s != INVALID_SOCKET)
            closesocket(s);
}

// The calls of the cases, by the Winsock names: the layer's on Linux,
// Winsock's own in the Windows build.
struct Wsa {
    static constexpr const char *name = "wsa";
    static constexpr int would_block = WSAEWOULDBLOCK, not_connected = WSAENOTCONN,
                         ended = WSAECONNRESET, not_a_socket = WSAENOTSOCK;

    static bool pair(handle *ours, handle *peer)
    {
        int port;
        SOCKET l = started() ? listener(1, &port) : INVALID_SOCKET;
        if (l == INVALID_SOCKET)
            return false;
        SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = c != INVALID_SOCKET && connect_to(c, port) == 0;
        SOCKET a = ok ? accept(l, NULL, NULL) : INVALID_SOCKET;
        closesocket(l);
        if (a == INVALID_SOCKET || !set_nonblocking(c)) {
            close_all({c, a});
            return false;
        }
        *ours = (handle)c;
        *peer = (handle)a;
        return true;
    }

    // As on Linux: a listener whose queue one connection fills, so that the
    // next connect stays pending.
    static bool pending(handle *ours, handle held[2])
    {
        int port;
        SOCKET l = started() ? listener(0, &port) : INVALID_SOCKET;
        if (l == INVALID_SOCKET)
            return false;
        SOCKET filler = socket(AF_INET, SOCK_STREAM, 0);
        SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
        bool ok = filler != INVALID_SOCKET && connect_to(filler, port) == 0 &&
                  s != INVALID_SOCKET && set_nonblocking(s) &&
                  connect_to(s, port) == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK;
        if (ok) {
            fd_set writefds, exceptfds;
            FD_ZERO(&writefds);
            FD_ZERO(&exceptfds);
            FD_SET(s, &writefds);
            FD_SET(s, &exceptfds);
            struct timeval tv = {0, 100000};
            ok = select(0, NULL, &writefds, &exceptfds, &tv) == 0; // still pending
        }
        if (!ok) {
            close_all({l, filler, s});
            return false;
        }
        *ours = (handle)s;
        held[0] = (handle)l;
        held[1] = (handle)filler;
        return true;
    }

    static int send_all(handle s, const char *buf, int n, FILE *out)
    {
        return wsa_send_all((SOCKET)s, buf, n, out);
    }

    static int error(void) { return WSAGetLastError(); }

    static int receive_now(handle s, char *buf, int n)
    {
        return recv((SOCKET)s, buf, n, 0); // ours is non-blocking
    }

    static bool readable(handle s, int ms)
    {
        fd_set readfds;
        FD_ZERO(&readfds);
        FD_SET((SOCKET)s, &readfds);
        struct timeval tv = {ms / 1000, ms % 1000 * 1000};
        return select(0, &readfds, NULL, NULL, &tv) == 1;
    }

    static int peer_send(handle s, const char *buf, int n) { return send((SOCKET)s, buf, n, 0); }

    static int peer_receive(handle s, char *buf, int n) { return recv((SOCKET)s, buf, n, 0); }

    static void end_stream(handle s) { shutdown((SOCKET)s, SD_SEND); }

    static void close(handle s) { closesocket((SOCKET)s); }

    static const char *error_name(int error) { return wsa_strerror(error); }

    static bool gone(int error) { return error == WSAECONNRESET || error == WSAECONNABORTED; }
};

} // namespace

const send_impl wsa_send_impl = send_impl_of<Wsa>();
