#include "lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

// An address as the names kept are found by: its family, its bytes and, for
// IPv6, its scope (a link-local address names a host per interface).
struct address {
    int family;
    unsigned char bytes[16];
    uint32_t scope;
};

// The name an address was given, used without asking until `until`.
struct known_name {
    struct address address; // family 0: a free place
    time_t until;
    char host[NI_MAXHOST];
};

static struct known_name known[LOOKUP_NAMES];
static time_t resting_until; // monotonic seconds; before it, no name server is asked

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static time_t now(void)
{
    return (time_t)(now_ms() / 1000);
}

// False for a family whose names are not kept.
static int address_of(const struct sockaddr *sa, struct address *a)
{
    memset(a, 0, sizeof *a);
    a->family = sa->sa_family;
    if (sa->sa_family == AF_INET) {
        memcpy(a->bytes, &((const struct sockaddr_in *)sa)->sin_addr, sizeof(struct in_addr));
        return 1;
    }
    if (sa->sa_family == AF_INET6) {
        const struct sockaddr_in6 *v6 = (const struct sockaddr_in6 *)sa;
        memcpy(a->bytes, &v6->sin6_addr, sizeof v6->sin6_addr);
        a->scope = v6->sin6_scope_id;
        return 1;
    }
    return 0;
}

static struct known_name *known_name_of(const struct address *a)
{
    for (struct known_name *k = known; k < &known[LOOKUP_NAMES]; k++)
        if (k->address.family != 0 && k->until > now() && memcmp(&k->address, a, sizeof *a) == 0)
            return k;
    return NULL;
}

// Keeps host as a's name, in the place whose time runs out first: a free
// or stale one, whose time has passed, before any name still in use.
static void keep_name(const struct address *a, const char *host)
{
    struct known_name *place = known;
    for (struct known_name *k = known; k < &known[LOOKUP_NAMES]; k++)
        if (k->until < place->until)
            place = k;
    place->address = *a;
    place->until = now() + LOOKUP_KEEP;
    snprintf(place->host, sizeof place->host, "%s", host);
}

static int copy_name(const char *name, char *host, socklen_t hostlen)
{
    if (strlen(name) >= hostlen)
        return EAI_OVERFLOW;
    memcpy(host, name, strlen(name) + 1);
    return 0;
}

// One try of about a second at each name server, instead of the default
// five seconds, twice: a server that does not answer costs that much once,
// and then the pause spares the loop.  The resolver's own timing is given
// back after, for the program's other lookups.
static int lookup_quickly(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                          int flags)
{
    if (!(_res.options & RES_INIT) && res_init() != 0)
        return getnameinfo(sa, salen, host, hostlen, NULL, 0, flags);
    int retrans = _res.retrans, retry = _res.retry;
    _res.retrans = 1;
    _res.retry = 1;
    int rv = getnameinfo(sa, salen, host, hostlen, NULL, 0, flags);
    _res.retrans = retrans;
    _res.retry = retry;
    return rv;
}

// While the name server is given a rest, the hosts file still names what
// it knows: with no name server listed the resolver asks none, and what the
// hosts file does not know gets its number.
static int lookup_without_name_server(const struct sockaddr *sa, socklen_t salen, char *host,
                                      socklen_t hostlen, int flags)
{
    int nscount = _res.nscount;
    _res.nscount = 0;
    int rv = getnameinfo(sa, salen, host, hostlen, NULL, 0, flags);
    _res.nscount = nscount;
    if (rv == 0)
        return 0;
    return getnameinfo(sa, salen, host, hostlen, NULL, 0, flags | NI_NUMERICHOST);
}

int reverse_lookup(const struct sockaddr *sa, socklen_t salen, char *host, socklen_t hostlen,
                   int flags)
{
    struct sockaddr_in v4;
    const struct sockaddr_in6 *v6 = (const struct sockaddr_in6 *)sa;
    if (sa->sa_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
        memset(&v4, 0, sizeof v4);
        v4.sin_family = AF_INET;
        v4.sin_port = v6->sin6_port;
        memcpy(&v4.sin_addr, &v6->sin6_addr.s6_addr[12], sizeof v4.sin_addr);
        sa = (const struct sockaddr *)&v4;
        salen = sizeof v4;
    }
    if (flags & NI_NUMERICHOST)
        return getnameinfo(sa, salen, host, hostlen, NULL, 0, flags);

    struct address a;
    int keeps = flags == 0 && address_of(sa, &a);
    struct known_name *k = keeps ? known_name_of(&a) : NULL;
    if (k != NULL)
        return copy_name(k->host, host, hostlen);
    if (now() < resting_until)
        return lookup_without_name_server(sa, salen, host, hostlen, flags);

    long long start = now_ms();
    int rv = lookup_quickly(sa, salen, host, hostlen, flags);
    if (rv == EAI_AGAIN || (rv == 0 && now_ms() - start > LOOKUP_SLOW_MS)) {
        resting_until = now() + LOOKUP_PAUSE;
        return EAI_AGAIN;
    }
    if (rv == 0 && keeps)
        keep_name(&a, host);
    return rv;
}
