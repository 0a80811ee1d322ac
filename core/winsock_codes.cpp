// The WSA codes of the system's errors, for the Linux Winsock layer: the
// code Winsock gives where Linux gives errno, or a resolver's EAI_ value.
#include <errno.h>
#include <netdb.h>

#define CHAT_WINSOCK_LAYER_IMPLEMENTATION
#include "winsock_layer_parts.h"

namespace wsl
{

// The WSA code of a system error.
int wsa_code(int error)
{
    switch (error) {
    // getsockopt passes the SO_ERROR value through here, so no error must stay 0 and not reach the
    // fallback below.
    case 0:
        return 0;
    case EINTR:
        return WSAEINTR;
    // A handle is a descriptor: INVALID_SOCKET reaches the system as -1 and fails with EBADF,
    // which Winsock reports as not a socket.
    case EBADF:
        return WSAENOTSOCK;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    // EWOULDBLOCK has the same value on Linux; a second case for it would not compile.
    case EAGAIN:
        return WSAEWOULDBLOCK;
    case EINPROGRESS:
        return WSAEWOULDBLOCK;
    case EALREADY:
        return WSAEALREADY;
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    case ECONNRESET:
    // send answers a local shutdown itself with WSAESHUTDOWN, so its EPIPE here means a lost
    // connection.
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case ELOOP:
        return WSAELOOP;
    case ENAMETOOLONG:
        return WSAENAMETOOLONG;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    }
    // An unlisted error still gets a nonzero code, so a failure cannot read as success: ENOSPC,
    // for one, ends here.
    return WSAEINVAL;
}

// The WSA code of a resolver error.
int wsa_gai_code(int error)
{
    // EAI_ values are numbered apart from errno and need their own table. Zero has no case:
    // getaddrinfo calls this only after a failure.
    switch (error) {
    case EAI_AGAIN:
        return WSATRY_AGAIN;
    case EAI_BADFLAGS:
        return WSAEINVAL;
    case EAI_FAIL:
        return WSANO_RECOVERY;
    case EAI_FAMILY:
        return WSAEAFNOSUPPORT;
    case EAI_MEMORY:
        return WSA_NOT_ENOUGH_MEMORY;
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_NODATA:
        return WSANO_DATA;
    case EAI_SERVICE:
        return WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
        return WSAESOCKTNOSUPPORT;
    // The resolver left the cause in errno, so nothing may change errno between the failed lookup
    // and this call.
    case EAI_SYSTEM:
        return wsa_code(errno);
    }
    return WSANO_RECOVERY;
}

} // namespace wsl
