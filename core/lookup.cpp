#include "lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string.h>
#include <time.h>

static time_t numeric_until; // monotonic seconds; before it, no name server is asked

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

    if (now() < numeric_until)
        flags |= NI_NUMERICHOST;
    if (!(flags & NI_NUMERICHOST))
        resolver_quick();
    int rv = getnameinfo(sa, salen, host, hostlen, NULL, 0, flags);
    if (rv == EAI_AGAIN && !(flags & NI_NUMERICHOST))
        numeric_until = now() + LOOKUP_PAUSE;
    return rv;
}
