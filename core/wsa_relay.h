// The forward of one chunk to every other peer on the Windows line, on both
// builds: relay.h's calls, for SOCKET handles.  Winsock has no flag that
// makes one send non-blocking, so every peer's socket must be: the server
// makes it so when it accepts it.
#ifndef CHAT_CORE_WSA_RELAY_H
#define CHAT_CORE_WSA_RELAY_H

#include "winsock_layer.h"

// Starts the forward of the n bytes at buf, which stay in place until
// wsa_relay_end returns.  Peers dropped by the last forward are forgotten.
void wsa_relay_begin(const char *buf, int n);

// Offers the chunk to the peer s; what s cannot take now is sent by
// wsa_relay_end.  A peer whose send fails is dropped at once, unless it has
// gone: then it is passed over until it is forgotten.
void wsa_relay_send(SOCKET s);

// Waits until every peer offered the chunk has all of it, or is dropped.
void wsa_relay_end(void);

// The next peer the forward dropped, in the order they were dropped;
// INVALID_SOCKET when there is none left.
SOCKET wsa_relay_dropped(void);

// The peer s is closed: its number may come back as another peer's.
void wsa_relay_forget(SOCKET s);

#endif
