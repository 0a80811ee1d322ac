// Raw TCP endpoints on loopback for talking to the programs under test.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace harness
{

using Ms = std::chrono::milliseconds;

enum class Family { v4, v6 };

// "127.0.0.1" or "::1".
const char *loopback(Family f);
// "v4" or "v6", for test names and messages.
const char *family_name(Family f);

// Text of the last socket error in this thread ("connect: Connection refused"); errno is
// left as the failing call set it.
const std::string &last_error();

// One TCP connection, client side or accepted. Every wait is bounded by a deadline.
class Peer
{
  public:
    // Connects to loopback:port; nullptr on failure or deadline (see last_error()). A
    // positive rcvbuf sets SO_RCVBUF before connecting, so the advertised window is small
    // from the first segment on.
    static std::unique_ptr<Peer> connect(Family f, int port, Ms timeout = Ms(5000), int rcvbuf = 0);
    // Connects to 127.0.0.1:port from the IPv4 address `local` (in a private
    // network, 127.0.0.2 and the like are addresses no hosts file names).
    static std::unique_ptr<Peer> connect_from(const char *local, int port, Ms timeout = Ms(5000));
    explicit Peer(int fd); // takes ownership
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    ~Peer();

    int fd() const { return fd_; }
    int local_port() const;
    // True once a receive has seen the end of the stream (EOF or reset).
    bool at_eof() const { return eof_; }

    // Writes everything; false on error or deadline. Never raises SIGPIPE.
    bool send_all(std::string_view bytes, Ms timeout = Ms(10000));
    // Reads until n bytes, EOF, error or deadline; returns what arrived.
    std::string recv_exact(size_t n, Ms timeout);
    // The data of the first receive that returns any; "" at deadline, EOF or error.
    std::string recv_some(Ms timeout);
    // True when nothing at all (no data, no EOF, no reset) is pending within d.
    bool quiet_for(Ms d);
    // True when the other end closes (EOF or reset) before the deadline; data that arrives
    // meanwhile is discarded.
    bool wait_eof(Ms timeout);

    void set_rcvbuf(int bytes);
    void shutdown_write();
    // Closes with SO_LINGER {1, 0}: the other side sees a reset instead of an orderly EOF.
    void reset();
    void close();

  private:
    ssize_t receive(char *buf, size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_;
    bool eof_ = false;
};

// A TCP listener on loopback, for testing clients.
class Listener
{
  public:
    // SO_REUSEADDR; port 0 picks an ephemeral port. nullptr on failure (see last_error()).
    static std::unique_ptr<Listener> open(Family f, int port);
    // The same on the IPv4 address `address` ("0.0.0.0": every one) rather than loopback.
    static std::unique_ptr<Listener> open_at(const char *address, int port);
    Listener(int fd, int port) : fd_(fd), port_(port) {}
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    ~Listener() { close(); }

    // The next connection; nullptr at the deadline.
    std::unique_ptr<Peer> accept(Ms timeout);
    int port() const { return port_; }
    int fd() const { return fd_; }
    void close();

  private:
    int fd_;
    int port_;
};

enum class Transport { tcp, udp };

// A non-blocking socket bound to the IPv4 address `local` and port (0: any),
// before it connects or listens, or a datagram socket that waits for what
// comes to that address: a name server that never answers, say.  -1 on
// failure (see last_error()).
int bound_socket(const char *local, int port, Transport t = Transport::tcp);

} // namespace harness
