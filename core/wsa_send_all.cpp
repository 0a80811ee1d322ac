// A keyboard line sent whole on the Windows line, on both builds: Winsock
// itself on Windows, the layer on Linux.
#include <stdio.h>

#include "winsock_layer.h"

#define CHUNK 1460 // bytes one receive takes while a send waits for room

// One receive while a send waits, passed on to out at once.
static int pass_received(SOCKET s, FILE *out)
{
    char buf[CHUNK];
    int n = recv(s, buf, sizeof buf, 0);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
        return 0;
    if (n <= 0)
        return SOCKET_ERROR;
    if (fwrite(buf, 1, n, out) != (size_t)n || fflush(out) == EOF)
        return SOCKET_ERROR;
    return 0;
}

// Waits until s can take more, receiving meanwhile.
static int wait_for_room(SOCKET s, FILE *out)
{
    for (;;) {
        fd_set readfds, writefds;
        FD_ZERO(&readfds);
        FD_ZERO(&writefds);
        FD_SET(s, &readfds);
        FD_SET(s, &writefds);
        if (select(0, &readfds, &writefds, NULL, NULL) == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEINTR)
                continue;
            return SOCKET_ERROR;
        }
        if (FD_ISSET(s, &readfds) && pass_received(s, out) == SOCKET_ERROR)
            return SOCKET_ERROR;
        if (FD_ISSET(s, &writefds))
            return 0;
    }
}

// A socket whose connect is pending fails its send with WSAENOTCONN, so
// only a connected one is waited for.
int wsa_send_all(SOCKET s, const char *buf, int n, FILE *out)
{
    int sent = 0;
    while (sent < n) {
        int rv = send(s, buf + sent, n - sent, 0);
        if (rv > 0) {
            sent += rv;
            continue;
        }
        if (rv == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK)
            return SOCKET_ERROR;
        if (wait_for_room(s, out) == SOCKET_ERROR)
            return SOCKET_ERROR;
    }
    return n;
}
