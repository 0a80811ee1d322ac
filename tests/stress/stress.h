// What the stress tests share: the run's seed, seeded byte streams that are
// checked as they arrive, without keeping them, and the sockets a process
// holds.
#ifndef CHAT_TESTS_STRESS_H
#define CHAT_TESTS_STRESS_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "net.h"
#include "programs.h"

namespace harness
{

// Time passed since t.
inline Ms since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t);
}

// The seed of this run: CHAT_STRESS_SEED when set, a fresh one otherwise.
uint64_t run_seed();

// The Linux builds alone, and the native line alone: what a test can only
// make or see on the system's own sockets and resolver.
inline bool linux_build(const Program &p)
{
    return p.build == Build::for_linux;
}

inline bool native_line(const Program &p)
{
    return p.line == Line::native;
}

// A test of one program under seeded load.  Every failure names the seed,
// so that the run can be repeated.
class SeededTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
    const uint64_t seed = run_seed();
    const ::testing::ScopedTrace trace{__FILE__, __LINE__,
                                       "seed " + std::to_string(seed) + " (CHAT_STRESS_SEED=" +
                                           std::to_string(seed) + " repeats this run)"};

    // A deadline, longer for a program that runs slower.
    Ms scaled(Ms d) const { return d * p.time_factor(); }
};

// A stream of bytes that a seed makes again: its first 256 bytes are every
// value once, in an order the seed chooses; the rest are random.
class Pattern
{
  public:
    explicit Pattern(uint64_t seed);
    // The next n bytes of the stream.
    void fill(char *buf, size_t n);

  private:
    unsigned char next();

    uint64_t state_;
    uint64_t word_ = 0;
    int word_left_ = 0;
    size_t pos_ = 0;
    unsigned char first_[256];
};

// Compares what arrives with the pattern it was sent from.  After the first
// difference the bytes are only counted.
class Verifier
{
  public:
    explicit Verifier(uint64_t seed) : expected_(seed) {}
    void take(std::string_view bytes);
    uint64_t received() const { return received_; }
    bool intact() const { return mismatch_ < 0; }
    // Offset of the first byte that differs; -1 while none does.
    long long first_mismatch() const { return mismatch_; }

  private:
    Pattern expected_;
    uint64_t received_ = 0;
    long long mismatch_ = -1;
    std::string scratch_;
};

// What one peer received of a pattern.
struct Reception {
    uint64_t bytes = 0;
    bool intact = true;
    long long first_mismatch = -1;
    // The longest wait between two arrivals, from the first one on.
    Ms longest_gap{0};
    std::string describe() const;
};

// Sends `total` bytes of the seed's pattern in pieces of random sizes from 1
// to max_piece (the sizes also follow the seed); false on error or deadline.
bool send_pattern(Peer &peer, uint64_t seed, uint64_t total, size_t max_piece, Ms timeout);

// Receives the seed's pattern until `stop_at` bytes have come (or a little
// more: what the last receive brought), the stream ends or the deadline
// passes; no single wait may be longer than `quiet` either.
Reception receive_pattern(Peer &peer, uint64_t seed, uint64_t stop_at, Ms timeout,
                          Ms quiet = Ms(10000));

// Entries of /proc/<pid>/fd; -1 when they cannot be read.
int open_descriptors(pid_t pid);

// The TCP sockets that pid holds whose local port is `port`: a server's
// listening socket and the peers it accepted.  -1 when pid's descriptors
// cannot be read.
int sockets_on_port(pid_t pid, int port);

// The wineserver of the Wine prefix at `prefix`, found by its working
// directory (named after the prefix's device and inode); -1 if none runs.
pid_t wineserver_of(const std::string &prefix);

// Moves the calling process, which must not have started a thread yet, into
// a network namespace of its own with only loopback up, and a mount
// namespace whose /etc/hosts names 127.0.0.1 alone and whose name server is
// a loopback port nobody answers: every other lookup fails at once, and no
// query can leave the machine.  Programs started afterwards inherit both.
// False, with the reason in *why, where that cannot be done (not root).
bool enter_private_network(std::string *why);

// A test of one program in a network of its own (enter_private_network),
// skipped where that cannot be made.
class PrivateNetworkTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();

    void SetUp() override
    {
        std::string why;
        if (!enter_private_network(&why))
            GTEST_SKIP() << why;
    }
};

// Makes loopback in this network namespace carry packets as a real network
// does: at most `mtu` bytes each, every one in a buffer of its own.  Else
// loopback hands the receiver the sender's buffers whole, and its kernel
// frees a slow reader's receive memory only when it has read nearly all of
// it: such a reader keeps its window shut for as long as it takes to read
// a whole receive buffer (128 KiB by default, over a second at 100 KB/s).
bool use_network_packets(int mtu, std::string *why);

// The ports this network namespace hands out to outgoing connections.
bool set_local_port_range(int low, int high);

// Every TCP socket of this network namespace made from now on gets `bytes`
// of send and of receive buffer, and never more.
bool set_tcp_buffers(int bytes);

// A TCP socket bound to the IPv4 address `local`, before it connects or
// listens; -1 on failure.
int bound_socket(const char *local, int port);

// A peer that connects to 127.0.0.1:port from the address `local` (in a
// private network, 127.0.0.2 and the like are addresses no hosts file
// names); nullptr on failure.
std::unique_ptr<Peer> connect_from(const char *local, int port);

} // namespace harness

#endif
