// Self-tests of the helpers the tests measure with: /proc reads, gaps,
// seeded bytes and sockets bound to a chosen address.
#include "bytes.h"
#include "net.h"
#include "ports.h"
#include "process.h"
#include "procfs.h"
#include "timing.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace harness;

namespace
{

// ---- /proc reads ------------------------------------------------------------------------

// A listener and a connection to it, both in this process: the listener
// and the accepted end have the listener's port as their local port, the
// connecting end another.
TEST(ProcReads, SocketsAreCountedByDescriptorAndByPort)
{
    const int before = sockets_open(getpid());
    auto listener = Listener::open(Family::v4, 0);
    ASSERT_TRUE(listener) << last_error();
    auto client = Peer::connect(Family::v4, listener->port());
    ASSERT_TRUE(client) << last_error();
    auto accepted = listener->accept(Ms(2000));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(sockets_open(getpid()), before + 3);
    EXPECT_EQ(sockets_on_port(getpid(), listener->port()), 2);
    EXPECT_EQ(sockets_on_port(getpid(), client->local_port()), 1);

    // A descriptor far up the table counts as well.
    const int descriptors = open_descriptors(getpid());
    int high = dup2(client->fd(), 300);
    ASSERT_EQ(high, 300);
    EXPECT_EQ(sockets_open(getpid()), before + 4);
    EXPECT_EQ(open_descriptors(getpid()), descriptors + 1);
    close(high);
}

TEST(ProcReads, DescriptorFlagsAreThoseTheProcessSees)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    EXPECT_EQ(descriptor_flags(getpid(), ends[1]), long(fcntl(ends[1], F_GETFL)));
    EXPECT_NE(descriptor_flags(getpid(), ends[1]) & O_NONBLOCK, 0);
    EXPECT_EQ(descriptor_flags(getpid(), ends[0]) & O_NONBLOCK, 0);
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(descriptor_flags(getpid(), 1000), -1) << "a descriptor not open";
}

TEST(ProcReads, AProcessThatHasGoneGivesNothing)
{
    auto child = Process::spawn({"/bin/true"});
    const pid_t pid = child->pid();
    ASSERT_TRUE(child->wait_exit(Ms(5000)));
    child.reset();
    EXPECT_EQ(open_descriptors(pid), -1);
    EXPECT_EQ(sockets_on_port(pid, 1), -1);
    EXPECT_EQ(sockets_open(pid), 0);
    EXPECT_EQ(cpu_ticks(pid), 0);
    EXPECT_EQ(descriptor_flags(pid, 1), -1);
}

// A busy loop shows in its CPU time, a sleep does not; both are found by
// the one argument only their command lines have.
TEST(ProcReads, CpuTimeOfABusyAndAnIdleProcess)
{
    const std::string busy_word = "busy-" + std::to_string(getpid());
    const std::string idle_word = "idle-" + std::to_string(getpid());
    auto busy = Process::spawn({"/bin/sh", "-c", "while :; do :; done", busy_word});
    auto idle = Process::spawn({"/bin/sh", "-c", "sleep 5", idle_word});
    std::this_thread::sleep_for(Ms(100));
    const long busy_before = cpu_ticks(busy->pid()), idle_before = cpu_ticks(idle->pid());
    std::this_thread::sleep_for(Ms(500));
    EXPECT_GE(cpu_ticks(busy->pid()) - busy_before, 25) << "half a second of spinning";
    EXPECT_LE(cpu_ticks(idle->pid()) - idle_before, 2);

    EXPECT_EQ(processes_naming(busy_word), std::vector<pid_t>{busy->pid()});
    Usage u = usage(processes_naming(idle_word));
    EXPECT_LE(u.ticks, 5);
    busy->kill();
    ASSERT_TRUE(busy->wait_exit(Ms(5000)));
    busy.reset();
    EXPECT_TRUE(processes_naming(busy_word).empty());
}

// ---- gaps -------------------------------------------------------------------------------

TEST(Gaps, LongestWaitBetweenMarksAndUntilNow)
{
    Gaps gaps;
    EXPECT_EQ(gaps.longest_until_now(), Ms(0)) << "no mark, no wait";
    gaps.mark();
    std::this_thread::sleep_for(Ms(50));
    gaps.mark();
    std::this_thread::sleep_for(Ms(200));
    gaps.mark();
    std::this_thread::sleep_for(Ms(20));
    gaps.mark();
    EXPECT_GE(gaps.longest(), Ms(200));
    EXPECT_LT(gaps.longest(), Ms(400));
    // Nothing since the last mark for longer than any gap before it.
    std::this_thread::sleep_for(Ms(400));
    EXPECT_LT(gaps.longest(), Ms(400));
    EXPECT_GE(gaps.longest_until_now(), Ms(400));
}

// ---- seeded bytes -----------------------------------------------------------------------

TEST(SeededBytes, EveryValueFirstThenTheSameStreamForTheSameSeed)
{
    const std::string a = binary(4096, 7);
    std::set<unsigned char> first(a.begin(), a.begin() + 256);
    EXPECT_EQ(first.size(), 256u) << "the first 256 bytes hold every value once";
    EXPECT_TRUE(binary(4096, 7) == a) << "the same seed made another stream";
    EXPECT_FALSE(binary(4096, 8) == a) << "another seed made the same stream";
    // A stream filled piece by piece is the stream made at once.
    Pattern pattern(7);
    std::string pieces(a.size(), '\0');
    for (size_t at = 0, n = 1; at < pieces.size(); at += n, n = n * 3 % 1000 + 1)
        pattern.fill(&pieces[at], std::min(n, pieces.size() - at));
    EXPECT_TRUE(pieces == a) << "the stream made in pieces differs";
}

TEST(SeededBytes, VerifierFindsTheFirstWrongByteAcrossPieces)
{
    std::string sent = binary(10000, 3);
    Verifier intact(3);
    intact.take(std::string_view(sent).substr(0, 777));
    intact.take(std::string_view(sent).substr(777));
    EXPECT_TRUE(intact.intact());
    EXPECT_EQ(intact.received(), sent.size());

    sent[5000] = char(sent[5000] ^ 1);
    sent[6000] = char(sent[6000] ^ 1);
    Verifier changed(3);
    changed.take(std::string_view(sent).substr(0, 4000));
    changed.take(std::string_view(sent).substr(4000));
    EXPECT_FALSE(changed.intact());
    EXPECT_EQ(changed.first_mismatch(), 5000);
    EXPECT_EQ(changed.received(), sent.size());
}

// ---- sockets bound to a chosen address ---------------------------------------------------

std::string peer_address(int fd)
{
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// Every address of 127/8 is this machine's own: a peer can come from one
// the hosts file does not name, and a listener wait on one alone.
TEST(BoundSockets, PeerFromAndListenerOnAnotherLoopbackAddress)
{
    auto listener = Listener::open(Family::v4, 0);
    ASSERT_TRUE(listener) << last_error();
    auto peer = Peer::connect_from("127.0.0.2", listener->port());
    ASSERT_TRUE(peer) << last_error();
    auto accepted = listener->accept(Ms(2000));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(peer_address(accepted->fd()), "127.0.0.2");
    ASSERT_TRUE(peer->send_all("hello"));
    EXPECT_EQ(accepted->recv_exact(5, Ms(2000)), "hello");

    const int port = free_port();
    auto aside = Listener::open_at("127.0.0.3", port);
    ASSERT_TRUE(aside) << last_error();
    EXPECT_FALSE(Peer::connect(Family::v4, port, Ms(1000))) << "127.0.0.1 is not listened on";
    EXPECT_FALSE(Peer::connect_from("not an address", port));
}

TEST(BoundSockets, DatagramSocketTakesWhatComesWithoutWaiting)
{
    const int port = free_port();
    int quiet = bound_socket("127.0.0.1", port, Transport::udp);
    ASSERT_NE(quiet, -1) << last_error();
    char buf[64];
    EXPECT_EQ(recv(quiet, buf, sizeof buf, 0), -1) << "nothing has come";
    EXPECT_EQ(errno, EAGAIN);

    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(sender, "query", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 5);
    std::this_thread::sleep_for(Ms(50));
    EXPECT_EQ(recv(quiet, buf, sizeof buf, 0), 5);
    close(sender);
    close(quiet);
}

} // namespace
