/*
 * Opens TCP connections and listeners for tests and bounds their waits with poll() against a
 * steady-clock deadline. Connecting, sending, receiving and accepting work to one deadline fixed
 * when the public call starts, so retries share a single time budget. The socket call is tried
 * first without blocking, and wait_for is reached only when it cannot finish at once. Failures
 * leave a text in a per-thread string and keep errno, which callers read to tell a refusal from a
 * timeout. Peer and Listener own their descriptors and close them on destruction.
 */
#include "net.h"
#include "timing.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

// A later success does not clear this text, so it has meaning only right after a call that
// reported failure.
thread_local std::string g_last_error;

void set_error(const char *what)
{
    // Building the text can itself change errno, so it is saved first and put back for callers
    // that branch on it.
    int saved = errno;
    g_last_error = std::string(what) + ": " + std::strerror(saved);
    errno = saved;
}

// Milliseconds left until the deadline, rounded up so that poll never spins at 0.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::ceil<Ms>(deadline - Clock::now()).count();
    // A deadline already past gives a negative count, which poll would take as "wait forever";
    // clamped to 0 it becomes a single check.
    return int(std::clamp<long long>(left, 0, INT_MAX));
}

// poll() on one descriptor until the deadline: revents, 0 at the deadline, -1 on error.
int wait_for(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, ms_left(deadline));
        // poll also reports POLLERR and POLLHUP when they were not asked for, so a positive result
        // means "try the call again", not that the requested event is there.
        if (r > 0)
            return p.revents;
        if (r == 0)
            return 0;
        // A signal only restarts the loop. The time left is worked out afresh, so interruptions do
        // not extend the deadline.
        if (errno != EINTR) {
            set_error("poll");
            return -1;
        }
    }
}

int domain(Family f)
{
    return f == Family::v4 ? AF_INET : AF_INET6;
}

// Fills ss for either family and returns the length of the address actually used, since
// sockaddr_storage is larger than both.
socklen_t loopback_address(Family f, int port, sockaddr_storage &ss)
{
    ss = {};
    if (f == Family::v4) {
        auto &a = reinterpret_cast<sockaddr_in &>(ss);
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof a;
    }
    auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    a.sin6_addr = in6addr_loopback;
    return sizeof a;
}

// The IPv4 address `address`:port in ss; false, with errno EINVAL, when it
// is not one.
bool ipv4_address(const char *address, int port, sockaddr_storage &ss)
{
    ss = {};
    auto &a = reinterpret_cast<sockaddr_in &>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    if (inet_pton(AF_INET, address, &a.sin_addr) != 1) {
        errno = EINVAL;
        set_error("inet_pton");
        return false;
    }
    return true;
}

int port_of(const sockaddr_storage &ss)
{
    if (ss.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in &>(ss).sin_port);
    return ntohs(reinterpret_cast<const sockaddr_in6 &>(ss).sin6_port);
}

// Asks the kernel for the local port, which is how a socket bound to port 0 learns the number it
// was given; -1 when the query fails.
int bound_port(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) < 0)
        return -1;
    return port_of(ss);
}

// Completes a non-blocking connect within the deadline, then makes the socket blocking
// again so fd() behaves normally for callers (Peer itself never blocks).
bool connect_by(int fd, Family f, int port, Clock::time_point deadline)
{
    sockaddr_storage ss;
    socklen_t len = loopback_address(f, port, ss);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) < 0) {
        if (errno != EINPROGRESS) {
            set_error("connect");
            return false;
        }
        int r = wait_for(fd, POLLOUT, deadline);
        if (r < 0)
            return false;
        if (r == 0) {
            errno = ETIMEDOUT;
            set_error("connect");
            return false;
        }
        // POLLOUT also wakes for a connect that failed. The outcome is in SO_ERROR, and copying it
        // to errno lets port_is_free in ports.cpp recognise ECONNREFUSED.
        int err = 0;
        socklen_t elen = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        if (err != 0) {
            errno = err;
            set_error("connect");
            return false;
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return true;
}

// The peer once its connect to loopback:port has completed by the
// deadline; nullptr otherwise, its socket closed and errno kept.
std::unique_ptr<Peer> connected(std::unique_ptr<Peer> peer, Family f, int port,
                                Clock::time_point deadline)
{
    if (connect_by(peer->fd(), f, port, deadline))
        return peer;
    // Destroying the peer closes its socket, which may overwrite errno, so the connect's own error
    // is carried across.
    int saved = errno;
    peer.reset();
    errno = saved;
    return nullptr;
}

} // namespace

const char *loopback(Family f)
{
    return f == Family::v4 ? "127.0.0.1" : "::1";
}

const char *family_name(Family f)
{
    return f == Family::v4 ? "v4" : "v6";
}

const std::string &last_error()
{
    return g_last_error;
}

std::unique_ptr<Peer> Peer::connect(Family f, int port, Ms timeout, int rcvbuf)
{
    WaitNote note("connect", timeout);
    const auto deadline = Clock::now() + timeout;
    int fd = socket(domain(f), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        set_error("socket");
        return nullptr;
    }
    // From here the Peer owns the descriptor, so a failed connect closes it without further
    // cleanup.
    auto peer = std::make_unique<Peer>(fd);
    if (rcvbuf > 0)
        peer->set_rcvbuf(rcvbuf);
    peer = connected(std::move(peer), f, port, deadline);
    if (peer)
        note.met();
    return peer;
}

std::unique_ptr<Peer> Peer::connect_from(const char *local, int port, Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    // Port 0 leaves the source port to the kernel. The socket comes back non-blocking, as
    // connect_by needs in order to wait by the deadline.
    int fd = bound_socket(local, 0);
    if (fd < 0)
        return nullptr;
    return connected(std::make_unique<Peer>(fd), Family::v4, port, deadline);
}

Peer::Peer(int fd) : fd_(fd) {}

Peer::~Peer()
{
    close();
}

int Peer::local_port() const
{
    return bound_port(fd_);
}

bool Peer::send_all(std::string_view bytes, Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        // The descriptor is normally in blocking mode, so MSG_DONTWAIT makes this one call return
        // at once. MSG_NOSIGNAL turns a write to a closed connection into EPIPE.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            // The kernel may take only part: if 4 of 10 bytes go, the next round sends the
            // remaining 6.
            bytes.remove_prefix(size_t(n));
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            set_error("send");
            return false;
        }
        int r = wait_for(fd_, POLLOUT, deadline);
        if (r < 0)
            return false;
        if (r == 0) {
            errno = ETIMEDOUT;
            set_error("send");
            return false;
        }
    }
    return true;
}

// One receive once data, EOF or an error is there: bytes read, 0 at EOF, -1 on error or at
// the deadline (errno ETIMEDOUT).
ssize_t Peer::receive(char *buf, size_t n, Clock::time_point deadline)
{
    for (;;) {
        // n must be positive: a zero-length read would return 0 and be recorded as the end of the
        // stream.
        ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
        if (got == 0)
            eof_ = true;
        if (got >= 0)
            return got;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            // A reset ends the stream too, but still returns -1 with errno ECONNRESET, which
            // wait_eof checks.
            if (errno == ECONNRESET)
                eof_ = true;
            set_error("recv");
            return -1;
        }
        int r = wait_for(fd_, POLLIN, deadline);
        if (r < 0)
            return -1;
        if (r == 0) {
            errno = ETIMEDOUT;
            set_error("recv");
            return -1;
        }
    }
}

std::string Peer::recv_exact(size_t n, Ms timeout)
{
    WaitNote note("recv_exact", timeout);
    const auto deadline = Clock::now() + timeout;
    std::string data;
    char chunk[65536];
    while (data.size() < n) {
        // Asks for no more than is missing, so later bytes stay in the socket for the next call.
        // For n = 70000, once 65536 bytes have arrived, the next request is for 4464.
        ssize_t got = receive(chunk, std::min(sizeof chunk, n - data.size()), deadline);
        if (got <= 0)
            break;
        data.append(chunk, size_t(got));
    }
    if (data.size() == n)
        note.met();
    return data;
}

std::string Peer::recv_some(Ms timeout)
{
    WaitNote note("recv_some", timeout);
    char chunk[65536];
    ssize_t got = receive(chunk, sizeof chunk, Clock::now() + timeout);
    if (got > 0)
        note.met();
    // Deadline, end and error all give an empty string; at_eof() tells the end of the stream from
    // the others.
    return got > 0 ? std::string(chunk, size_t(got)) : std::string();
}

bool Peer::quiet_for(Ms d)
{
    // Reads nothing, so whatever breaks the quiet is still there for the next receive. A poll
    // error also counts as not quiet.
    return wait_for(fd_, POLLIN, Clock::now() + d) == 0;
}

bool Peer::wait_eof(Ms timeout)
{
    WaitNote note("wait_eof", timeout);
    const auto deadline = Clock::now() + timeout;
    char chunk[65536];
    for (;;) {
        ssize_t got = receive(chunk, sizeof chunk, deadline);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            note.met();
            return true;
        }
        if (got < 0)
            return false;
    }
}

void Peer::set_rcvbuf(int bytes)
{
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) < 0)
        set_error("setsockopt SO_RCVBUF");
}

void Peer::shutdown_write()
{
    if (::shutdown(fd_, SHUT_WR) < 0)
        set_error("shutdown");
}

void Peer::reset()
{
    if (fd_ < 0)
        return;
    // Lingering for zero seconds makes close drop unsent data and send a reset.
    linger abort_on_close{1, 0};
    if (setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close) < 0)
        set_error("setsockopt SO_LINGER");
    close();
}

void Peer::close()
{
    // The member becomes -1 as the descriptor is closed, so a second close, or the destructor
    // after an explicit one, cannot close a number since reused elsewhere.
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

// A listener on the address in ss.
static std::unique_ptr<Listener> listen_on(const sockaddr_storage &ss, socklen_t len, int port)
{
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        set_error("socket");
        return nullptr;
    }
    int one = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Keeps an IPv6 listener off the IPv4 side, so the same port can be held separately in each
    // family.
    if (ss.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&ss), len) < 0 || listen(fd, 64) < 0) {
        set_error(port == 0 ? "listen" : ("listen on " + std::to_string(port)).c_str());
        int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    // The port is read back from the socket, so a request for port 0 yields a Listener that knows
    // its real port.
    return std::make_unique<Listener>(fd, bound_port(fd));
}

std::unique_ptr<Listener> Listener::open(Family f, int port)
{
    sockaddr_storage ss;
    socklen_t len = loopback_address(f, port, ss);
    return listen_on(ss, len, port);
}

std::unique_ptr<Listener> Listener::open_at(const char *address, int port)
{
    sockaddr_storage ss;
    if (!ipv4_address(address, port, ss))
        return nullptr;
    return listen_on(ss, sizeof(sockaddr_in), port);
}

int bound_socket(const char *local, int port, Transport t)
{
    sockaddr_storage ss;
    if (!ipv4_address(local, port, ss))
        return -1;
    int type = t == Transport::tcp ? SOCK_STREAM : SOCK_DGRAM;
    int fd = socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        set_error("socket");
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&ss), sizeof(sockaddr_in)) < 0) {
        set_error(("bind to " + std::string(local) + " port " + std::to_string(port)).c_str());
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    // Left non-blocking: a datagram recv with nothing queued fails with EAGAIN instead of waiting.
    return fd;
}

// The listener is non-blocking so that a connection reset between poll and accept cannot
// block; accepted sockets start blocking (Linux does not inherit O_NONBLOCK).
std::unique_ptr<Peer> Listener::accept(Ms timeout)
{
    WaitNote note("accept", timeout);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Accepting comes before polling, so a connection already queued is taken even with a zero
        // timeout.
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            note.met();
            return std::make_unique<Peer>(fd);
        }
        // ECONNABORTED means a queued connection died before it was taken; the listener is still
        // good, so the wait goes on for another.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            set_error("accept");
            return nullptr;
        }
        int r = wait_for(fd_, POLLIN, deadline);
        if (r <= 0) {
            // On -1 wait_for has already recorded the error; only the deadline still needs an
            // errno and a text.
            if (r == 0) {
                errno = ETIMEDOUT;
                set_error("accept");
            }
            return nullptr;
        }
    }
}

void Listener::close()
{
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

} // namespace harness
