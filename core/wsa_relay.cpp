// The forward of one chunk on the Windows line, on both builds: Winsock
// itself on Windows, the layer on Linux.  Winsock has no flag that makes one
// send non-blocking, so the server makes every peer's socket non-blocking
// when it accepts it.  A blocking send that SO_SNDTIMEO cuts short would
// leave the connection in an undefined state on Windows.
#include <time.h>

#include "check.h"
#include "relay.h"
#include "winsock_layer.h"

#define PEERMAX 64 // a set holds 64 handles: never more peers than that
#define RETRY 10   // ms between two offers to a peer that shows no room

// A peer that has not taken the whole chunk yet.
struct waiting {
    SOCKET s;
    int sent;        // bytes of the chunk it has taken
    long long since; // ms: when it last took one, or was found full
};

static const char *chunk;
static int chunk_len;
static waiting peers[PEERMAX];
static int peer_count;
static SOCKET dropped[PEERMAX];
static int dropped_count, dropped_next;

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Warns with error as the reason and hands s to wsa_relay_dropped.
static void drop(SOCKET s, int error)
{
    CHECK(dropped_count < PEERMAX);
    WSASetLastError(error);
    wsa_perror("WW send");
    dropped[dropped_count++] = s;
}

// Sends s what it can take now of the rest of the chunk: 1 when it has it
// all, 0 while it has no room, SOCKET_ERROR when the send failed
// (WSAGetLastError says why).
static int offer(SOCKET s, int *sent)
{
    while (*sent < chunk_len) {
        int n = send(s, chunk + *sent, chunk_len - *sent, 0);
        if (n != SOCKET_ERROR)
            *sent += n;
        else if (WSAGetLastError() == WSAEWOULDBLOCK)
            return 0;
        else if (WSAGetLastError() != WSAEINTR)
            return SOCKET_ERROR;
    }
    return 1;
}

void wsa_relay_begin(const char *buf, int n)
{
    chunk = buf;
    chunk_len = n;
    peer_count = 0;
    dropped_count = dropped_next = 0;
}

void wsa_relay_send(SOCKET s)
{
    int sent = 0;
    int rv = offer(s, &sent);
    if (rv == 1)
        return;
    if (rv == SOCKET_ERROR) {
        drop(s, WSAGetLastError());
        return;
    }
    CHECK(peer_count < PEERMAX);
    peers[peer_count++] = {s, sent, now_ms()};
}

// How long to wait before the next offer: RETRY at most, as a socket may
// report room late, and no later than the first peer's deadline.
static int next_wait(long long now)
{
    long long wait = RETRY;
    for (int i = 0; i < peer_count; i++) {
        long long left = peers[i].since + RELAY_STALL - now;
        if (left < wait)
            wait = left > 0 ? left : 0;
    }
    return (int)wait;
}

// Offers the rest again to every waiting peer; keeps those still waiting.
static void offer_again(long long now)
{
    int kept = 0;
    for (int i = 0; i < peer_count; i++) {
        waiting w = peers[i];
        int before = w.sent;
        int rv = offer(w.s, &w.sent);
        if (rv == SOCKET_ERROR) {
            drop(w.s, WSAGetLastError());
            continue;
        }
        if (rv == 1)
            continue;
        if (w.sent > before)
            w.since = now;
        else if (now - w.since >= RELAY_STALL) {
            // Nothing taken for that long: a blocking send that its time-out
            // cut short says the same.
            drop(w.s, WSAETIMEDOUT);
            continue;
        }
        peers[kept++] = w;
    }
    peer_count = kept;
}

void wsa_relay_end(void)
{
    while (peer_count > 0) {
        fd_set writefds;
        FD_ZERO(&writefds);
        for (int i = 0; i < peer_count; i++)
            FD_SET(peers[i].s, &writefds);
        int wait = next_wait(now_ms());
        struct timeval tv = {wait / 1000, wait % 1000 * 1000};
        // Whether it woke for room or not, every waiting peer is offered
        // the rest again.
        select(0, NULL, &writefds, NULL, &tv);
        offer_again(now_ms());
    }
}

SOCKET wsa_relay_dropped(void)
{
    if (dropped_next == dropped_count)
        return INVALID_SOCKET;
    return dropped[dropped_next++];
}
