// A client while its server is down, where a refused connect reaches it
// only after a while, as from a Windows host (the Windows line built for
// Linux, on the layer that stands in for one).  A client told of the
// refusal tries again that often, its row's gap apart, never in a busy
// loop; one never told waits in silence.
#include "common.h"
#include "stress.h"

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

class RefusedConnectTest : public ProgramTest
{
};

TEST_P(RefusedConnectTest, TriesAboutOnceASecond)
{
    int port = free_port();
    auto client = launch(p, {"c", "127.0.0.1", std::to_string(port)});
    std::string attempt = try_line(p, "127.0.0.1", peer_text(p), port);
    ASSERT_TRUE(client->expect_line(Stream::out, attempt)) << client->transcript();
    auto last = Clock::now();
    long cpu = cpu_ticks(client->pid());
    const bool never_told = p.does->refusal == Refusal::unnoticed;
    const Span gap = p.does->retry_gap;
    if (never_told) {
        // Well past the time its refusal takes to come, no new attempt.
        EXPECT_FALSE(client->expect_line(Stream::out, attempt, p.does->refusal_delay.most + 1000ms))
            << client->out();
    } else {
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(client->expect_line(Stream::out, attempt, gap.most + 1000ms))
                << client->transcript();
            Ms waited = since(last);
            last = Clock::now();
            EXPECT_GE(waited, gap.least) << "attempt " << i;
            EXPECT_LE(waited, gap.most) << "attempt " << i;
        }
    }
    EXPECT_LT(cpu_ticks(client->pid()) - cpu, 20) << "the client spins";
    EXPECT_LT(client->out().size(), 1000u);
    EXPECT_EQ(client->err(), "");
    if (never_told)
        return;

    // A server that comes up is found at the next attempt.
    expect_found_by(*client, port, gap.most + 1000ms);
}

INSTANTIATE_TEST_SUITE_P(Programs, RefusedConnectTest,
                         ::testing::ValuesIn(programs_where(refusals_take_a_while)), ProgramName());

} // namespace
} // namespace harness
