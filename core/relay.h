// The forward of one chunk to every other peer on the Linux lines, as
// forward.h describes it, for descriptors.  The Windows line has the same
// calls for SOCKET handles, prefixed wsa_ (wsa_relay.h).
#ifndef CHAT_CORE_RELAY_H
#define CHAT_CORE_RELAY_H

// Starts the forward of the n bytes at buf, which stay in place until
// relay_end returns.  Peers dropped by the last forward are forgotten.
void relay_begin(const char *buf, int n);

// Offers the chunk to the peer fd; what fd cannot take now is sent by
// relay_end.  A peer whose send fails is dropped at once, unless it has
// gone: then it is passed over until it is forgotten.
void relay_send(int fd);

// Waits until every peer offered the chunk has all of it, or is dropped.
void relay_end(void);

// The next peer the forward dropped, in the order they were dropped; -1
// when there is none left.
int relay_dropped(void);

// The peer fd is closed: its number may come back as another peer's.
void relay_forget(int fd);

#endif
