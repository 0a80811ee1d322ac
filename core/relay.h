// One chunk forwarded to every other peer at once, so that the peers that
// read slowly slow the relay down without being cut off, and the peers that
// read nothing cost it about one second per chunk in all.
//
// A forward offers the chunk to each peer in turn without waiting
// (relay_send), then waits for all those that could not take it whole at
// once together (relay_end).  A peer is dropped only when it has taken no
// byte for RELAY_STALL ms, counted from the last byte it took: a send that
// merely blocks until the system has room (which it announces late, after a
// good part of a large send buffer has emptied) would drop a peer that
// reads steadily but slowly.  Every dropped peer costs one "WW send" line;
// the caller then closes it and takes it out of its set (relay_dropped).
//
// The Linux lines pass descriptors; the Windows line has the same calls for
// SOCKET handles, prefixed wsa_ (winsock_layer.h).
#ifndef CHAT_CORE_RELAY_H
#define CHAT_CORE_RELAY_H

#define RELAY_STALL 1000 // ms a peer may take nothing before it is dropped

// Starts the forward of the n bytes at buf, which stay in place until
// relay_end returns.  Peers dropped by the last forward are forgotten.
void relay_begin(const char *buf, int n);

// Offers the chunk to the peer fd; what fd cannot take now is sent by
// relay_end.  A peer whose send fails is dropped at once.
void relay_send(int fd);

// Waits until every peer offered the chunk has all of it, or is dropped.
void relay_end(void);

// The next peer the forward dropped, in the order they were dropped; -1
// when there is none left.
int relay_dropped(void);

#endif
