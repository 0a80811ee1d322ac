// The native relay's reverse lookup of each peer it accepts.  The loop
// waits for it, so a name server that does not answer must not cost that
// wait for every peer.
#ifndef CHAT_CORE_LOOKUP_H
#define CHAT_CORE_LOOKUP_H

#include <sys/socket.h>

// getnameinfo for a host name alone, with the same arguments and result,
// but:
// - an IPv4-mapped IPv6 address (::ffff:a.b.c.d, a dual-stack listener's
//   IPv4 peer) is looked up as the IPv4 address it carries, so the hosts
//   file names it as it does for an IPv4 listener;
// - the name server is given about a second, once, not the resolver's
//   default of several seconds, several times;
// - once it has not answered (EAI_AGAIN), the lookups of the next
//   LOOKUP_PAUSE seconds do not ask it: the hosts file names what it
//   knows, anything else gets its numeric address, and they return 0.
//   Only the lookup that starts such a pause reports a failure.
#define LOOKUP_PAUSE 60

int reverse_lookup(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                   int flags);

#endif
