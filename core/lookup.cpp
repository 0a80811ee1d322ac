#include "lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string.h>
#include <time.h>

static time_t resting_until; // monotonic seconds; before it, no name server is asked

static time_t now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// One try of about a second at each name server, instead of the default
// five seconds, twice: a server that does not answer costs that much once,
// and then the pause spares the loop.
static void resolver_quick(void)
{
    if (!(_res.options & RES_INIT) && res_init() != 0)
        return;
    _res.retrans = 1;
    _res.retry = 1;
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

    resolver_quick();
    if (now() < resting_until)
        return lookup_without_name_server(sa, salen, host, hostlen, flags);
    int rv = getnameinfo(sa, salen, host, hostlen, NULL, 0, flags);
    if (rv == EAI_AGAIN)
        resting_until = now() + LOOKUP_PAUSE;
    return rv;
}
