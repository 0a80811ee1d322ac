// The address part of a socket address, for inet_ntop: the IPv4 address of
// an AF_INET address, the IPv6 address of any other.
//
// Defined in the header so that its check reads as its including program's
// own: "sa != NULL" and the bare name in stages 0-3, "sa != nullptr" and the
// full signature where the program defines CHECK_SIGNATURE.
#ifndef CHAT_CORE_GET_IN_ADDR_H
#define CHAT_CORE_GET_IN_ADDR_H

#include <stddef.h>

#include "check.h"

#if defined(_WIN32) || defined(CHAT_WINDOWS_LINE)
#include "winsock_layer.h"
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

static inline void *get_in_addr(struct sockaddr *sa)
{
#ifdef CHECK_SIGNATURE
    CHECK(sa != nullptr);
#else
    CHECK(sa != NULL);
#endif
    if (sa->sa_family == AF_INET)
        return &((struct sockaddr_in *)sa)->sin_addr;
    return &((struct sockaddr_in6 *)sa)->sin6_addr;
}

#endif
