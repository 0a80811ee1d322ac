// The Linux Winsock layer's calls: Winsock's names over POSIX sockets, and
// the console runtime's.  Every call that fails leaves its WSA code for
// WSAGetLastError (winsock_codes.cpp has them), and nothing here prints.
// What the layer keeps of each socket is winsock_state.cpp's, its select
// winsock_select.cpp's.
#include <utility>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define CHAT_WINSOCK_LAYER_IMPLEMENTATION
#include "sockets.h"
#include "winsock_layer_parts.h"

// What the header copies from the system, checked against the system's own
// headers: the values a program passes through the layer to a system call...
#define SAME_VALUE(layer, system)                                                                  \
    static_assert((layer) == (system), #layer " is not the system's " #system)
SAME_VALUE(WSL_AF_UNSPEC, AF_UNSPEC);
SAME_VALUE(WSL_AF_INET, AF_INET);
SAME_VALUE(WSL_AF_INET6, AF_INET6);
SAME_VALUE(WSL_SOCK_STREAM, SOCK_STREAM);
SAME_VALUE(WSL_SOL_SOCKET, SOL_SOCKET);
SAME_VALUE(WSL_SO_REUSEADDR, SO_REUSEADDR);
SAME_VALUE(WSL_SO_ERROR, SO_ERROR);
SAME_VALUE(WSL_SO_SNDTIMEO, SO_SNDTIMEO);
SAME_VALUE(WSL_AI_PASSIVE, AI_PASSIVE);
SAME_VALUE(WSL_FIONBIO, FIONBIO);
SAME_VALUE(SD_RECEIVE, SHUT_RD);
SAME_VALUE(SD_SEND, SHUT_WR);
SAME_VALUE(SD_BOTH, SHUT_RDWR);

// ...and the addresses it hands to the system as they are: the same size,
// and every field the system reads at the same place and of the same width.
#define SAME_SIZE(type)                                                                            \
    static_assert(sizeof(wsl::type) == sizeof(::type), #type " is not the system's size")
#define SAME_FIELD(type, layer, system)                                                            \
    static_assert(offsetof(wsl::type, layer) == offsetof(::type, system) &&                        \
                      sizeof(std::declval<wsl::type>().layer) ==                                   \
                          sizeof(std::declval<::type>().system),                                   \
                  #type "." #layer " is not where the system has " #system)
SAME_SIZE(sockaddr);
SAME_FIELD(sockaddr, sa_family, sa_family);
SAME_FIELD(sockaddr, sa_data, sa_data);
SAME_SIZE(in_addr);
SAME_FIELD(in_addr, s_addr, s_addr);
SAME_SIZE(sockaddr_in);
SAME_FIELD(sockaddr_in, sin_family, sin_family);
SAME_FIELD(sockaddr_in, sin_port, sin_port);
SAME_FIELD(sockaddr_in, sin_addr, sin_addr);
SAME_FIELD(sockaddr_in, sin_zero, sin_zero);
SAME_SIZE(in6_addr);
SAME_FIELD(in6_addr, u.Byte, s6_addr);
SAME_SIZE(sockaddr_in6);
SAME_FIELD(sockaddr_in6, sin6_family, sin6_family);
SAME_FIELD(sockaddr_in6, sin6_port, sin6_port);
SAME_FIELD(sockaddr_in6, sin6_flowinfo, sin6_flowinfo);
SAME_FIELD(sockaddr_in6, sin6_addr, sin6_addr);
SAME_FIELD(sockaddr_in6, sin6_scope_id, sin6_scope_id);
// A program's storage holds whatever address accept writes into it.  (The
// layer's timeval, fd_set and addrinfo are Winsock's and copied field by
// field.)
SAME_SIZE(sockaddr_storage);
SAME_FIELD(sockaddr_storage, ss_family, ss_family);
static_assert(alignof(wsl::sockaddr_storage) == alignof(::sockaddr_storage),
              "sockaddr_storage is not aligned as the system's");

namespace wsl
{

static bool startup_done;
static int last_error;

bool started(void)
{
    return startup_done;
}

int fail(int code)
{
    last_error = code;
    return SOCKET_ERROR;
}

int fail_errno(void)
{
    return fail(wsa_code(errno));
}

int WSAStartup(WORD version, WSADATA *data)
{
    if (data == NULL)
        return WSAEFAULT;
    // Version 1.1 and later; 2.2 at most.
    int major = version & 0xff, minor = version >> 8;
    if (major < 1 || (major == 1 && minor < 1))
        return WSAVERNOTSUPPORTED;
    memset(data, 0, sizeof *data);
    data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? MAKEWORD(2, 2) : version;
    data->wHighVersion = MAKEWORD(2, 2);
    strcpy(data->szDescription, "Winsock layer");
    strcpy(data->szSystemStatus, "Running");
    // What keeps a program standing here where it stands on Windows, once:
    // no SIGPIPE, which Winsock does not have, so that a write to a closed
    // standard output fails and the program's check ends it; and
    // descriptors 0, 1 and 2 open before any socket is made, so that none
    // takes a standard stream's number, as sockets on Windows are handles
    // apart from them.
    if (!startup_done) {
        signal(SIGPIPE, SIG_IGN);
        reserve_descriptors();
    }
    startup_done = true;
    return 0;
}

int WSAGetLastError(void)
{
    return last_error;
}

void WSASetLastError(int error)
{
    last_error = error;
}

SOCKET socket(int af, int type, int protocol)
{
    if (!startup_done) {
        fail(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    int fd = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (fd == -1) {
        fail_errno();
        return INVALID_SOCKET;
    }
    // An IPv6 socket takes IPv6 alone, as on Windows: a server on :: hears
    // no IPv4 peer.
    int only = 1;
    if (af == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    return (SOCKET)fd;
}

// A port in use is WSAEACCES to a socket that asked for SO_REUSEADDR, as
// Winsock says.
int bind(SOCKET s, const struct sockaddr *addr, int addrlen)
{
    int fd = fd_of(s);
    if (::bind(fd, (const ::sockaddr *)addr, addrlen) == 0)
        return 0;
    int reuse = 0;
    socklen_t len = sizeof reuse;
    if (errno == EADDRINUSE && ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len) == 0 &&
        reuse)
        return fail(WSAEACCES);
    return fail_errno();
}

int listen(SOCKET s, int backlog)
{
    if (::listen(fd_of(s), backlog) == -1)
        return fail_errno();
    return 0;
}

SOCKET accept(SOCKET s, struct sockaddr *addr, int *addrlen)
{
    socklen_t len = addrlen != NULL ? *addrlen : 0;
    int fd = ::accept4(fd_of(s), (::sockaddr *)addr, addrlen != NULL ? &len : NULL, SOCK_CLOEXEC);
    if (fd == -1) {
        // Out of descriptors, the peer would stay queued and the listener
        // readable: the server's loop would find it there on every turn.
        shed_waiting_peer(fd_of(s));
        fail_errno();
        return INVALID_SOCKET;
    }
    if (addrlen != NULL)
        *addrlen = len;
    return (SOCKET)fd;
}

static bool nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_NONBLOCK);
}

// A non-blocking connect is never settled here: Winsock says it would
// block, and select tells how it ended.  Linux may refuse one on loopback
// at once; that too is told by select, in the except set.
int connect(SOCKET s, const struct sockaddr *addr, int addrlen)
{
    int fd = fd_of(s);
    if (::connect(fd, (const ::sockaddr *)addr, addrlen) == 0)
        return 0;
    if (errno == EINPROGRESS) {
        record_connect(s, CONNECT_PENDING, 0);
        return fail(WSAEWOULDBLOCK);
    }
    if (errno == ECONNREFUSED && nonblocking(fd)) {
        record_connect(s, CONNECT_FAILED, WSAECONNREFUSED);
        return fail(WSAEWOULDBLOCK);
    }
    return fail_errno();
}

int recv(SOCKET s, char *buf, int len, int flags)
{
    if (shut(s, SD_RECEIVE))
        return fail(WSAESHUTDOWN);
    if (not_connected(s))
        return fail(WSAENOTCONN);
    ssize_t n = ::recv(fd_of(s), buf, len, flags);
    if (n == -1)
        return fail_errno();
    return (int)n;
}

// A blocking send either takes every byte or fails: one that its send
// timeout cuts short fails with WSAETIMEDOUT, however much went out.
int send(SOCKET s, const char *buf, int len, int flags)
{
    if (shut(s, SD_SEND))
        return fail(WSAESHUTDOWN);
    if (not_connected(s))
        return fail(WSAENOTCONN);
    int fd = fd_of(s);
    ssize_t n = ::send(fd, buf, len, flags | MSG_NOSIGNAL);
    if (n == len)
        return (int)n;
    // Short or failed: what that means depends on the socket's mode, asked
    // only now, so that a whole send costs one system call.
    int error = errno;
    bool blocking = !nonblocking(fd);
    if (n == -1) {
        if (blocking && (error == EAGAIN || error == EWOULDBLOCK))
            return fail(WSAETIMEDOUT);
        errno = error;
        return fail_errno();
    }
    if (blocking)
        return fail(WSAETIMEDOUT);
    return (int)n;
}

int shutdown(SOCKET s, int how)
{
    if (::shutdown(fd_of(s), how) == -1)
        return fail_errno();
    socket_state &st = record_of(s);
    st.shut_receive |= how != SD_SEND;
    st.shut_send |= how != SD_RECEIVE;
    return 0;
}

int closesocket(SOCKET s)
{
    forget_state(s);
    if (::close(fd_of(s)) == -1)
        return fail_errno();
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long *argp)
{
    if (cmd != FIONBIO || argp == NULL)
        return fail(WSAEINVAL);
    int on = *argp != 0;
    if (::ioctl(fd_of(s), FIONBIO, &on) == -1)
        return fail_errno();
    return 0;
}

// Winsock's time-outs are a DWORD of milliseconds.
int setsockopt(SOCKET s, int level, int optname, const char *optval, int optlen)
{
    int fd = fd_of(s);
    if (level == SOL_SOCKET && (optname == SO_SNDTIMEO || optname == SO_RCVTIMEO)) {
        if (optval == NULL || optlen < (int)sizeof(DWORD))
            return fail(WSAEFAULT);
        DWORD ms;
        memcpy(&ms, optval, sizeof ms);
        struct ::timeval tv = {(time_t)(ms / 1000), (suseconds_t)(ms % 1000 * 1000)};
        if (::setsockopt(fd, level, optname, &tv, sizeof tv) == -1)
            return fail_errno();
        return 0;
    }
    if (::setsockopt(fd, level, optname, optval, optlen) == -1)
        return fail_errno();
    return 0;
}

// SO_ERROR answers with a WSA code, and for a connect that select saw fail,
// with its error.
int getsockopt(SOCKET s, int level, int optname, char *optval, int *optlen)
{
    if (optval == NULL || optlen == NULL)
        return fail(WSAEFAULT);
    int fd = fd_of(s);
    if (level == SOL_SOCKET && optname == SO_ERROR) {
        if (*optlen < (int)sizeof(int))
            return fail(WSAEFAULT);
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == -1)
            return fail_errno();
        error = wsa_code(error);
        const socket_state &st = state_of(s);
        if (st.connect == CONNECT_FAILED)
            error = st.connect_error;
        memcpy(optval, &error, sizeof error);
        *optlen = sizeof error;
        return 0;
    }
    socklen_t len = *optlen;
    if (::getsockopt(fd, level, optname, optval, &len) == -1)
        return fail_errno();
    *optlen = len;
    return 0;
}

// The system's list, copied into nodes of Winsock's layout: one block per
// node, its address after it.
int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **res)
{
    if (!startup_done)
        return WSANOTINITIALISED;
    struct ::addrinfo h, *list;
    memset(&h, 0, sizeof h);
    if (hints != NULL) {
        h.ai_flags = hints->ai_flags;
        h.ai_family = hints->ai_family;
        h.ai_socktype = hints->ai_socktype;
        h.ai_protocol = hints->ai_protocol;
    }
    // An empty host is this machine, by its name, as Winsock has it.
    char name[256];
    if (node != NULL && node[0] == '\0' && gethostname(name, sizeof name) == 0) {
        name[sizeof name - 1] = '\0';
        node = name;
    }
    int rv = ::getaddrinfo(node, service, &h, &list);
    if (rv != 0) {
        last_error = wsa_gai_code(rv);
        return last_error;
    }

    struct addrinfo *head = NULL, **tail = &head;
    for (struct ::addrinfo *p = list; p != NULL; p = p->ai_next) {
        struct addrinfo *a = (struct addrinfo *)calloc(1, sizeof *a + p->ai_addrlen);
        if (a == NULL) {
            freeaddrinfo(head);
            ::freeaddrinfo(list);
            last_error = WSA_NOT_ENOUGH_MEMORY;
            return last_error;
        }
        a->ai_flags = p->ai_flags;
        a->ai_family = p->ai_family;
        a->ai_socktype = p->ai_socktype;
        a->ai_protocol = p->ai_protocol;
        a->ai_addrlen = p->ai_addrlen;
        a->ai_addr = (struct sockaddr *)(a + 1);
        memcpy(a->ai_addr, p->ai_addr, p->ai_addrlen);
        *tail = a;
        tail = &a->ai_next;
    }
    ::freeaddrinfo(list);
    *res = head;
    return 0;
}

void freeaddrinfo(struct addrinfo *res)
{
    while (res != NULL) {
        struct addrinfo *next = res->ai_next;
        free(res);
        res = next;
    }
}

const char *inet_ntop(int af, const void *src, char *dst, size_t size)
{
    const char *rv = ::inet_ntop(af, src, dst, (socklen_t)size);
    if (rv == NULL)
        fail(errno == ENOSPC ? WSAEINVAL : wsa_code(errno));
    return rv;
}

void Sleep(DWORD ms)
{
    struct timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) == -1 && errno == EINTR)
        ;
}

// Like the console's: a key waiting means input on descriptor 0, its end or
// an error included, so that the line read which follows decides.
int _kbhit(void)
{
    struct pollfd pfd = {0, POLLIN, 0};
    return poll(&pfd, 1, 0) != 0;
}

// Descriptors have no text mode here.
int _setmode(int fd, int mode)
{
    (void)fd;
    (void)mode;
    return _O_BINARY;
}

static bool separator(char ch)
{
    return ch == '/' || ch == '\\';
}

// The last component of a path: a drive prefix ("C:") is skipped, either
// slash separates, trailing separators do not count, and an extension stays.
char *basename(char *path)
{
    static char dot[] = ".";
    static char root[] = "/";
    if (path == NULL)
        return dot;
    if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':')
        path += 2;
    if (*path == '\0')
        return dot;

    char *end = path + strlen(path);
    while (end > path && separator(end[-1]))
        end--;
    if (end == path)
        return root;
    *end = '\0';
    char *start = end;
    while (start > path && !separator(start[-1]))
        start--;
    return start;
}

} // namespace wsl
