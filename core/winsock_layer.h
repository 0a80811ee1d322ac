// The Windows line's sockets.
//
// Built for Windows, this is Winsock 2 itself and the console runtime.  Built
// for Linux, it is a layer of our own that gives the same names the same
// observable behaviour, so that the same program source runs, and is tested,
// on both:
//   - SOCKET, an unsigned 64-bit handle, and INVALID_SOCKET (all bits set);
//   - fd_set as a count and an array of 64 handles: adding a member already
//     there, or to a full set, does nothing; removing shifts the later
//     members down; membership is a linear search;
//   - select, which reports a failed non-blocking connect in the except set
//     only (neither readable nor writable) and a successful one not at all,
//     and rejects a wait on nothing but empty sets;
//   - errors through WSAGetLastError, as WSA codes;
//   - what Winsock shows of a socket and Linux does not (a pending or failed
//     connect, a shutdown) kept for each handle below handle_capacity, every
//     one a program watches; a program that connects or shuts down a handle
//     beyond fails a check;
//   - a failed connect shows no sooner than 1000 ms after the attempt, as a
//     Windows host retries a refused SYN before it gives up; a connect that
//     ends connected to itself counts as refused;
//   - no SIGPIPE: send never raises it, and WSAStartup ignores it, so that a
//     write to a closed standard output fails instead;
//   - no socket takes a standard stream's number: WSAStartup opens a closed
//     one on /dev/null, as sockets on Windows are handles apart from them;
//   - an accept that finds no descriptor takes the waiting peer off the
//     queue and closes it, and fails with WSAEMFILE;
//   - a blocking send that its SO_SNDTIMEO (a DWORD of milliseconds) cuts
//     short fails with WSAETIMEDOUT;
//   - closesocket, ioctlsocket, _kbhit, _setmode, strcpy_s, and a basename
//     that also takes a drive prefix and backslashes and keeps an extension.
//
// The files by their prefix: winsock_* are this layer, built for Linux
// alone (winsock_layer.cpp its calls, winsock_select.cpp its sets and
// select, winsock_state.cpp what it keeps of each socket, winsock_codes.cpp
// its error codes; winsock_layer_parts.h what they share).  wsa_* are the
// Windows line's own code over Winsock, built for both: the error texts
// (wsa_errors.h), the whole send (wsa_send_all.h), the forward
// (wsa_relay.h) and their calls of Winsock (wsa_net.h).  A program includes
// the wsa_* headers it uses after this one.
//
// Include this after every system header: on Linux the Winsock names that
// the system's headers also use (fd_set, select, socket, ...) are macros
// naming the layer's own, so that a program never reaches the POSIX ones,
// and a system header that would clash with them, read after this one,
// stops the build (the tripwire at the end).
#ifndef CHAT_CORE_WINSOCK_LAYER_H
#define CHAT_CORE_WINSOCK_LAYER_H

#ifdef _WIN32

#include <conio.h>
#include <fcntl.h>
#include <io.h>
#include <libgen.h>
#include <stdio.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#else

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "strcpy_s.h" // the runtime's on Windows

// At global scope, as Winsock's, so that a signature spells "SOCKET".
typedef unsigned long long SOCKET;
typedef uint16_t WORD;
typedef uint32_t DWORD;

namespace wsl
{

typedef uint32_t u_long; // 32 bits, as on Windows

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char *lpVendorInfo;
};

const unsigned int fd_capacity = 64;

// The handles the layer keeps a socket's state for (a pending connect, a
// shutdown): those below 256, every handle a program of this line watches.
const unsigned int handle_capacity = 256;

// Not a bit set: the members in the order they were added.
struct fd_set {
    unsigned int fd_count;
    SOCKET fd_array[fd_capacity];
};

// Winsock's timeval has 32-bit fields.
struct timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

// Addresses are laid out as the system's, so they pass to it unchanged.
struct sockaddr {
    uint16_t sa_family;
    char sa_data[14];
};

struct in_addr {
    uint32_t s_addr;
};

struct sockaddr_in {
    uint16_t sin_family;
    uint16_t sin_port;
    struct in_addr sin_addr;
    char sin_zero[8];
};

struct in6_addr {
    union {
        uint8_t Byte[16];
        uint16_t Word[8];
    } u;
};

struct sockaddr_in6 {
    uint16_t sin6_family;
    uint16_t sin6_port;
    uint32_t sin6_flowinfo;
    struct in6_addr sin6_addr;
    uint32_t sin6_scope_id;
};

struct sockaddr_storage {
    alignas(8) uint16_t ss_family;
    char ss_pad[126];
};

// Winsock's field order.
struct addrinfo {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char *ai_canonname;
    struct sockaddr *ai_addr;
    struct addrinfo *ai_next;
};

int WSAStartup(WORD version, WSADATA *data);
int WSAGetLastError(void);
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const struct sockaddr *addr, int addrlen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, struct sockaddr *addr, int *addrlen);
int connect(SOCKET s, const struct sockaddr *addr, int addrlen);
int recv(SOCKET s, char *buf, int len, int flags);
int send(SOCKET s, const char *buf, int len, int flags);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long cmd, u_long *argp);
int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen);

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **res);
void freeaddrinfo(struct addrinfo *res);
const char *inet_ntop(int af, const void *src, char *dst, size_t size);

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
           const struct timeval *timeout);
int __WSAFDIsSet(SOCKET s, fd_set *set);

// The set rules.
inline void fd_add(SOCKET s, fd_set *set)
{
    for (unsigned int i = 0; i < set->fd_count; i++)
        if (set->fd_array[i] == s)
            return;
    if (set->fd_count < fd_capacity)
        set->fd_array[set->fd_count++] = s;
}

inline void fd_remove(SOCKET s, fd_set *set)
{
    for (unsigned int i = 0; i < set->fd_count; i++) {
        if (set->fd_array[i] != s)
            continue;
        for (; i + 1 < set->fd_count; i++)
            set->fd_array[i] = set->fd_array[i + 1];
        set->fd_count--;
        return;
    }
}

int _kbhit(void);
int _setmode(int fd, int mode);
void Sleep(DWORD ms);
char *basename(char *path);

} // namespace wsl

// Names the system's headers do not use.
using wsl::__WSAFDIsSet;
using wsl::_kbhit;
using wsl::_setmode;
using wsl::closesocket;
using wsl::ioctlsocket;
using wsl::Sleep;
using wsl::WSADATA;
using wsl::WSAGetLastError;
using wsl::WSASetLastError;
using wsl::WSAStartup;

// Names they do use: the macros make them the layer's.  The implementation
// of the layer itself sees both, qualified.
#ifndef CHAT_WINSOCK_LAYER_IMPLEMENTATION
#define u_long wsl::u_long
#define fd_set wsl::fd_set
#define timeval wsl::timeval
#define sockaddr wsl::sockaddr
#define in_addr wsl::in_addr
#define sockaddr_in wsl::sockaddr_in
#define in6_addr wsl::in6_addr
#define sockaddr_in6 wsl::sockaddr_in6
#define sockaddr_storage wsl::sockaddr_storage
#define addrinfo wsl::addrinfo
#define socket wsl::socket
#define bind wsl::bind
#define listen wsl::listen
#define accept wsl::accept
#define connect wsl::connect
#define recv wsl::recv
#define send wsl::send
#define shutdown wsl::shutdown
#define setsockopt wsl::setsockopt
#define getsockopt wsl::getsockopt
#define getaddrinfo wsl::getaddrinfo
#define freeaddrinfo wsl::freeaddrinfo
#define inet_ntop wsl::inet_ntop
#define select wsl::select
#define basename wsl::basename
#endif

#undef FD_SETSIZE
#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define FD_SETSIZE 64
#define FD_ZERO(set) ((set)->fd_count = 0)
#define FD_SET(s, set) wsl::fd_add((s), (set))
#define FD_CLR(s, set) wsl::fd_remove((s), (set))
#define FD_ISSET(s, set) wsl::__WSAFDIsSet((SOCKET)(s), (set))

#define INVALID_SOCKET (~(SOCKET)0)
#define SOCKET_ERROR (-1)
#define MAKEWORD(lo, hi) ((WORD)(((lo)&0xff) | (((hi)&0xff) << 8)))

// Winsock's buffer size for an IPv6 address text.
#undef INET6_ADDRSTRLEN
#define INET6_ADDRSTRLEN 65

// Values that pass through the layer to the system's own calls unchanged,
// so they must be the system's: Linux's on x86-64 (some architectures
// number some of them otherwise), and winsock_layer.cpp checks each against
// the system's headers.  SD_* go to shutdown as they are.
#define WSL_AF_UNSPEC 0
#define WSL_AF_INET 2
#define WSL_AF_INET6 10
#define WSL_SOCK_STREAM 1
#define WSL_SOL_SOCKET 1
#define WSL_SO_REUSEADDR 2
#define WSL_SO_ERROR 4
#define WSL_SO_SNDTIMEO 21
#define WSL_AI_PASSIVE 1
#define WSL_FIONBIO 0x5421
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

// A program that read the system's headers first has their own names for
// these; the implementation of the layer sees only those, so that its
// checks compare the layer's values with the system's, never with themselves.
#ifndef CHAT_WINSOCK_LAYER_IMPLEMENTATION
#ifndef AF_UNSPEC
#define AF_UNSPEC WSL_AF_UNSPEC
#endif
#ifndef AF_INET
#define AF_INET WSL_AF_INET
#endif
#ifndef AF_INET6
#define AF_INET6 WSL_AF_INET6
#endif
#ifndef SOCK_STREAM
#define SOCK_STREAM WSL_SOCK_STREAM
#endif
#ifndef SOL_SOCKET
#define SOL_SOCKET WSL_SOL_SOCKET
#endif
#ifndef SO_REUSEADDR
#define SO_REUSEADDR WSL_SO_REUSEADDR
#endif
#ifndef SO_ERROR
#define SO_ERROR WSL_SO_ERROR
#endif
#ifndef SO_SNDTIMEO
#define SO_SNDTIMEO WSL_SO_SNDTIMEO
#endif
#ifndef AI_PASSIVE
#define AI_PASSIVE WSL_AI_PASSIVE
#endif
#ifndef FIONBIO
#define FIONBIO WSL_FIONBIO
#endif
#endif

#define _O_TEXT 0x4000
#define _O_BINARY 0x8000
#define _fileno(stream) fileno(stream)

#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAELOOP 10062
#define WSAENAMETOOLONG 10063
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSATYPE_NOT_FOUND 10109
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004
#define WSA_NOT_ENOUGH_MEMORY 8

// The tripwire for a system header read after this one.  Such a header
// would declare its own fd_set, select, sockaddr, u_long, ... under the
// names the macros above have taken: it fails somewhere inside itself, or
// quietly takes the layer's types (<sys/time.h>: gettimeofday with the
// layer's timeval) or a name back (<libgen.h>: basename).  So the include
// guard of each system header that can clash is poisoned, unless the header
// has been read already (reading it again then reads nothing).  A header
// read now fails the build at its first line, naming its guard,
//   error: attempt to use poisoned "_SYS_SOCKET_H"
// and the rest of it is skipped, so that no other error follows from it.
// The internals of <endian.h> and <byteswap.h> test _NETINET_IN_H: read for
// the first time after this header, they trip it too.  The layer's own
// implementation takes over no names and has no tripwire.
#ifndef CHAT_WINSOCK_LAYER_IMPLEMENTATION
#ifndef _SYS_TYPES_H
#pragma GCC poison _SYS_TYPES_H // <sys/types.h>: u_long
#endif
#ifndef __timeval_defined
#pragma GCC poison __timeval_defined // struct timeval, from <sys/time.h>, <sys/resource.h>, ...
#endif
#ifndef _SYS_TIME_H
#pragma GCC poison _SYS_TIME_H // <sys/time.h>
#endif
#ifndef _SYS_SELECT_H
#pragma GCC poison _SYS_SELECT_H // <sys/select.h>: fd_set, select, FD_SET, ...
#endif
#ifndef _SYS_SOCKET_H
#pragma GCC poison _SYS_SOCKET_H // <sys/socket.h>: sockaddr, socket, connect, ...
#endif
#ifndef _NETINET_IN_H
#pragma GCC poison _NETINET_IN_H // <netinet/in.h>: in_addr, sockaddr_in, ...
#endif
#ifndef _ARPA_INET_H
#pragma GCC poison _ARPA_INET_H // <arpa/inet.h>: inet_ntop
#endif
#ifndef _NETDB_H
#pragma GCC poison _NETDB_H // <netdb.h>: addrinfo, getaddrinfo, ...
#endif
#ifndef _LIBGEN_H
#pragma GCC poison _LIBGEN_H // <libgen.h>: basename
#endif
#ifndef _GLIBCXX_FUNCTIONAL
#pragma GCC poison _GLIBCXX_FUNCTIONAL // <functional>: std::bind
#endif
#ifndef _GLIBCXX_FILESYSTEM
#pragma GCC poison _GLIBCXX_FILESYSTEM // <filesystem>: file_type::socket
#endif
#endif

#endif // _WIN32

#endif
