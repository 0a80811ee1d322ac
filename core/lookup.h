// The native line's reverse lookups: of each peer the relay accepts, and of
// the address a client tries.  The loop waits for them, so a name server
// that is silent or slow must not cost that wait for every peer or every
// attempt.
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
// - a lookup that takes longer than LOOKUP_SLOW_MS counts as one that was
//   not answered (EAI_AGAIN), whatever came: a name server that slow would
//   hold the loop that long for every new address;
// - once it has not answered, the lookups of the next LOOKUP_PAUSE seconds
//   do not ask it: the hosts file names what it knows, anything else gets
//   its numeric address, and they return 0.  Only the lookup that starts
//   such a pause reports a failure;
// - the name an address was given is kept for LOOKUP_KEEP seconds (the
//   last LOOKUP_NAMES of them), so that a peer that joins again and again
//   is not looked up each time.
#define LOOKUP_SLOW_MS 250
#define LOOKUP_PAUSE 60
#define LOOKUP_KEEP 60
#define LOOKUP_NAMES 32

int reverse_lookup(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                   int flags);

#endif
