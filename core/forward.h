// The forward of one chunk to every other peer, one body for both builds:
// relay.cpp gives it the Linux calls (posix_net.h), wsa_relay.cpp the
// Winsock ones (wsa_net.h).  The peers that read slowly slow the relay down
// without being cut off, and the peers that read nothing cost it about one
// second per chunk in all.
//
// A forward offers the chunk to each peer in turn without waiting
// (send_to), then waits for all those that could not take it whole at once
// together (end).  A peer is dropped only when it has taken no byte for
// RELAY_STALL ms, counted from the last byte it took: a send that merely
// blocks until the system has room (which it announces late, after a good
// part of a large send buffer has emptied) would drop a peer that reads
// steadily but slowly.  Every dropped peer costs one "WW send" line; the
// caller then closes it and takes it out of its set (dropped).
//
// A peer whose send fails because it has gone (a reset, a broken pipe) is
// not dropped: it costs the same one line and is sent nothing more, but it
// is still read until its read ends, so that nothing it sent before it went
// is lost.  The caller tells the forward when it closes it (forget).
#ifndef CHAT_CORE_FORWARD_H
#define CHAT_CORE_FORWARD_H

#include <time.h>

#include "check.h"

#define PEERMAX 64       // a set holds 64 peers at most, on every line
#define RETRY 10         // ms between two offers to a peer that shows no room
#define RELAY_STALL 1000 // ms a peer may take nothing before it is dropped

// Net gives a build's calls: handle (its socket type) and NONE, no
// handle; send_now, one call that never waits, -1 on failure; error,
// would_block and interrupted, on an error; gone, of an error that says the
// peer has gone; STALLED, the error of a peer that took nothing for
// RELAY_STALL ms; warn, the "WW send" line with an
// error as its reason; and wait_any_writable, until one of some handles
// has room, ms at most.
template <class Net>
class forward
{
  public:
    typedef typename Net::handle handle;

    void begin(const char *buf, int n)
    {
        chunk = buf;
        chunk_len = n;
        peer_count = 0;
        dropped_count = dropped_next = 0;
    }

    void send_to(handle s)
    {
        if (is_gone(s))
            return;
        int sent = 0;
        int rv = offer(s, &sent);
        if (rv == 1)
            return;
        if (rv == -1) {
            fail(s, Net::error());
            return;
        }
        CHECK(peer_count < PEERMAX);
        peers[peer_count++] = {s, sent, now_ms()};
    }

    void end(void)
    {
        while (peer_count > 0) {
            handle waiting_on[PEERMAX];
            for (int i = 0; i < peer_count; i++)
                waiting_on[i] = peers[i].s;
            // Whether it woke for room or not, every waiting peer is
            // offered the rest again.
            Net::wait_any_writable(waiting_on, peer_count, next_wait(now_ms()));
            offer_again(now_ms());
        }
    }

    handle dropped(void)
    {
        if (dropped_next == dropped_count)
            return Net::NONE;
        return dropped_list[dropped_next++];
    }

    // s is closed: its number may come back as another peer's.
    void forget(handle s)
    {
        for (int i = 0; i < gone_count; i++)
            if (gone_list[i] == s)
                gone_list[i] = gone_list[--gone_count];
    }

  private:
    // A peer that has not taken the whole chunk yet.
    struct waiting {
        handle s;
        int sent;        // bytes of the chunk it has taken
        long long since; // ms: when it last took one, or was found full
    };

    const char *chunk;
    int chunk_len;
    waiting peers[PEERMAX];
    int peer_count;
    handle dropped_list[PEERMAX];
    int dropped_count, dropped_next;
    // Peers that went away while a chunk was offered to them, from one
    // forward to the next until they are forgotten.
    handle gone_list[PEERMAX];
    int gone_count = 0;

    static long long now_ms(void)
    {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
    }

    // Warns with error as the reason and hands s to dropped.
    void drop(handle s, int error)
    {
        CHECK(dropped_count < PEERMAX);
        Net::warn(error);
        dropped_list[dropped_count++] = s;
    }

    bool is_gone(handle s)
    {
        for (int i = 0; i < gone_count; i++)
            if (gone_list[i] == s)
                return true;
        return false;
    }

    // A send to s failed.  A peer that has gone is sent nothing more but
    // stays to be read: what it sent before it went is still to come, and
    // its read ends it.  Any other failure drops it.
    void fail(handle s, int error)
    {
        if (!Net::gone(error)) {
            drop(s, error);
            return;
        }
        CHECK(gone_count < PEERMAX);
        Net::warn(error);
        gone_list[gone_count++] = s;
    }

    // Sends s what it can take now of the rest of the chunk: 1 when it has
    // it all, 0 while it has no room, -1 when the send failed (Net::error
    // says why).
    int offer(handle s, int *sent)
    {
        while (*sent < chunk_len) {
            int n = Net::send_now(s, chunk + *sent, chunk_len - *sent);
            if (n >= 0)
                *sent += n;
            else if (Net::would_block(Net::error()))
                return 0;
            else if (!Net::interrupted(Net::error()))
                return -1;
        }
        return 1;
    }

    // How long to wait before the next offer: RETRY at most, since a
    // system reports room late (Linux only once much of a send buffer is
    // free), and no later than the first peer's deadline.
    int next_wait(long long now)
    {
        long long wait = RETRY;
        for (int i = 0; i < peer_count; i++) {
            long long left = peers[i].since + RELAY_STALL - now;
            if (left < wait)
                wait = left > 0 ? left : 0;
        }
        return (int)wait;
    }

    // Offers the rest again to every waiting peer; keeps those still
    // waiting.
    void offer_again(long long now)
    {
        int kept = 0;
        for (int i = 0; i < peer_count; i++) {
            waiting w = peers[i];
            int before = w.sent;
            int rv = offer(w.s, &w.sent);
            if (rv == -1) {
                fail(w.s, Net::error());
                continue;
            }
            if (rv == 1)
                continue;
            if (w.sent > before)
                w.since = now;
            else if (now - w.since >= RELAY_STALL) {
                // Nothing taken for that long: a blocking send that its
                // time-out cut short says the same.
                drop(w.s, Net::STALLED);
                continue;
            }
            peers[kept++] = w;
        }
        peer_count = kept;
    }
};

#endif
