// What the Linux programs need of their descriptors and sockets beyond the
// plain calls, so that the environment they run in cannot break them: closed
// standard streams, a descriptor limit, input piped in faster than the
// network takes it, a client handed its own target port.
//
// None of these prints: the program that calls them reports, as it does for
// every other call.
#ifndef CHAT_CORE_SOCKETS_H
#define CHAT_CORE_SOCKETS_H

#include <stdio.h>

// At start-up, before any socket: descriptors 0, 1 and 2 open (a closed one
// on /dev/null), so that no socket takes a standard stream's number; and one
// descriptor held in reserve, above those the programs use, for
// shed_waiting_peer.
void reserve_descriptors(void);

// After an accept on the listening socket sockfd failed: if it failed for
// lack of descriptors (EMFILE, ENFILE), the peer waiting on the queue is
// taken on the reserve descriptor and closed at once.  Left queued it would
// keep the socket readable, and the loop would spin on it.  errno is kept.
void shed_waiting_peer(int sockfd);

// Sends all n bytes on the non-blocking, connected socket sockfd, in order,
// receiving meanwhile to out; returns n or -1, never a short count.  It may
// empty the socket the loop saw readable (the handler then finds EAGAIN).
// send_all.h states the whole contract, shared with the Windows line.
int send_all(int sockfd, const char *buf, int n, FILE *out);

// Whether the connect of sockfd ended with the same local and peer
// address: a client retrying a free port of the ephemeral range can be
// handed that same port as its own, and then talks to itself.  Such a
// connection is dissolved here at once, without the wait a closed
// connection keeps its port for, so that a server can bind the port.
int drop_self_connection(int sockfd);

#endif
