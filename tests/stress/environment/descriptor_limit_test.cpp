// A server out of descriptors: the peer it cannot accept is taken off the
// queue and closed, with one "WW accept" line, and the server goes on
// without spinning.  Under a limit of 12 a Linux server serves 7 peers.
#include "common.h"
#include "stress.h"

#include <unistd.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

class DescriptorLimitTest : public ProgramTest
{
};

TEST_P(DescriptorLimitTest, PeersBeyondTheLimitAreTurnedAwayOnce)
{
    const int peers = 15;
    int port = free_port();
    auto server = launch_in_shell(p, "ulimit -n 12 && exec \"$@\"", server_args(p, port));
    ASSERT_TRUE(server->expect_line(Stream::out, literal(p.texts->server_open) + ": listen on"))
        << server->transcript();

    // One at a time, each answered before the next: accepted or refused.
    std::string accepted = literal(p.texts->server_handle) + ": new connection";
    std::vector<std::unique_ptr<Peer>> peer;
    for (int i = 0; i < peers; i++) {
        peer.push_back(Peer::connect(Family::v4, port));
        ASSERT_TRUE(peer.back()) << last_error();
        auto answered = [&] {
            return server->count_lines(Stream::out, accepted) +
                       server->count_lines(Stream::err, "^WW accept") >
                   i;
        };
        for (auto start = Clock::now(); !answered() && since(start) < 5000ms;)
            usleep(10000);
        ASSERT_TRUE(answered()) << "peer " << i << " not answered; " << server->transcript();
    }

    // Quiet now: no line and no CPU time while the peers wait.
    long cpu = cpu_ticks(server->pid());
    size_t err = server->err().size();
    usleep(1000000);
    EXPECT_LT(cpu_ticks(server->pid()) - cpu, 20) << "the server spins";
    EXPECT_EQ(server->err().size(), err) << server->err().substr(err, 2000);
    ASSERT_TRUE(server->running()) << server->transcript();

    // Those turned away were closed at once; the others stay.
    std::vector<Peer *> served, refused;
    for (auto &each : peer)
        (each->wait_eof(50ms) ? refused : served).push_back(each.get());
    EXPECT_EQ(server->count_lines(Stream::err, "^WW accept: "), int(refused.size()))
        << server->err();
    EXPECT_GE(refused.size(), 1u);
    EXPECT_GE(served.size(), 2u);
    EXPECT_EQ(server->count_lines(Stream::out, accepted), int(served.size()));

    // Those it serves chat; one that leaves makes room for a new one.
    ASSERT_TRUE(served[0]->send_all("still here\n"));
    EXPECT_EQ(served[1]->recv_exact(11, 5000ms), "still here\n");
    served[0]->close();
    ASSERT_TRUE(server->expect_line(Stream::out, "connection closed")) << server->transcript();
    auto newcomer = Peer::connect(Family::v4, port);
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(server->expect_line(Stream::out, accepted)) << server->transcript();
    ASSERT_TRUE(newcomer->send_all("hi\n"));
    EXPECT_EQ(served[1]->recv_exact(3, 5000ms), "hi\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, DescriptorLimitTest,
                         ::testing::ValuesIn(programs_where(linux_build)), ProgramName());

} // namespace
} // namespace harness
