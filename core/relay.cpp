// The forward of one chunk on the Linux lines.  The peers' sockets stay in
// blocking mode: each send here is non-blocking by its flag alone.
#include "relay.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>

#include "check.h"

#define PEERMAX 64 // the Linux lines' FDMAX: no set holds more peers
#define RETRY 10   // ms between two offers to a peer that shows no room

// A peer that has not taken the whole chunk yet.
struct waiting {
    int fd;
    int sent;        // bytes of the chunk it has taken
    long long since; // ms: when it last took one, or was found full
};

static const char *chunk;
static int chunk_len;
static waiting peers[PEERMAX];
static int peer_count;
static int dropped[PEERMAX];
static int dropped_count, dropped_next;

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Warns with error as the reason and hands fd to relay_dropped.
static void drop(int fd, int error)
{
    CHECK(dropped_count < PEERMAX);
    errno = error;
    perror("WW send");
    dropped[dropped_count++] = fd;
}

// Sends fd what it can take now of the rest of the chunk: 1 when it has it
// all, 0 while it has no room, -1 when the send failed (errno says why).
static int offer(int fd, int *sent)
{
    while (*sent < chunk_len) {
        ssize_t n = send(fd, chunk + *sent, chunk_len - *sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0)
            *sent += n;
        else if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        else if (errno != EINTR)
            return -1;
    }
    return 1;
}

void relay_begin(const char *buf, int n)
{
    chunk = buf;
    chunk_len = n;
    peer_count = 0;
    dropped_count = dropped_next = 0;
}

void relay_send(int fd)
{
    int sent = 0;
    int rv = offer(fd, &sent);
    if (rv == 1)
        return;
    if (rv == -1) {
        drop(fd, errno);
        return;
    }
    CHECK(peer_count < PEERMAX);
    peers[peer_count++] = {fd, sent, now_ms()};
}

// How long to wait before the next offer: RETRY at most, since the system
// reports room only once much of a send buffer is free, and no later than
// the first peer's deadline.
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
        int rv = offer(w.fd, &w.sent);
        if (rv == -1) {
            drop(w.fd, errno);
            continue;
        }
        if (rv == 1)
            continue;
        if (w.sent > before)
            w.since = now;
        else if (now - w.since >= RELAY_STALL) {
            // Nothing taken for that long: a blocking send that its time-out
            // cut short says the same.
            drop(w.fd, EAGAIN);
            continue;
        }
        peers[kept++] = w;
    }
    peer_count = kept;
}

void relay_end(void)
{
    while (peer_count > 0) {
        struct pollfd fds[PEERMAX];
        for (int i = 0; i < peer_count; i++)
            fds[i] = {peers[i].fd, POLLOUT, 0};
        // Whether it woke for room or not, every waiting peer is offered
        // the rest again.
        poll(fds, peer_count, next_wait(now_ms()));
        offer_again(now_ms());
    }
}

int relay_dropped(void)
{
    if (dropped_next == dropped_count)
        return -1;
    return dropped[dropped_next++];
}
