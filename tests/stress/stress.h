// What the stress tests share: the run's seed, seeded byte streams sent and
// checked as they arrive, without keeping them, and the network namespace
// of a test's own.
#ifndef CHAT_TESTS_STRESS_H
#define CHAT_TESTS_STRESS_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "bytes.h"
#include "net.h"
#include "procfs.h"
#include "programs.h"
#include "rows.h"
#include "timing.h"

namespace harness
{

// The seed of this run: CHAT_STRESS_SEED when set, a fresh one otherwise.
uint64_t run_seed();

// The Linux builds alone: what a test can only make or see on the
// system's own sockets, resolver and descriptors, not on Wine's.
inline bool linux_build(const Program &p)
{
    return !under_wine(p);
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

// Moves the calling process, which must not have started a thread yet, into
// a network namespace of its own with only loopback up, and a mount
// namespace whose /etc/hosts names 127.0.0.1 alone and whose name server is
// a loopback port nobody answers: every other lookup fails at once, and no
// query can leave the machine.  Programs started afterwards inherit both.
// False, with the reason in *why, where that cannot be done (not root).
bool enter_private_network(std::string *why);

// A test of one program.
class ProgramTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
};

// A test of one program in a network of its own (enter_private_network),
// skipped where that cannot be made.
class PrivateNetworkTest : public ProgramTest
{
  protected:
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

// Where what arrived first differs from what was sent, with the bytes from
// there on of each in hex, for a failure message.
std::string first_difference(const std::string &got, const std::string &sent);

// A program that must end in order: status 1 by exit, never a signal.
void expect_orderly_end(Process &proc);

// A server that comes up on port (which must be free to bind) is found by
// the client's next attempt within `within`, and what it sends is shown.
void expect_found_by(Process &client, int port, Ms within);

} // namespace harness

#endif
