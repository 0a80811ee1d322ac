// The Windows line's client while its server is down.  A Windows host
// takes a second or more to give up on a refused connect, so built for
// Linux the client tries about once a second, never in a busy loop; stage
// 0 is never told and waits in silence.
#include "common.h"
#include "stress.h"

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

bool windows_line_on_linux(const Program &p)
{
    return p.line == Line::windows && p.build == Build::for_linux;
}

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
    if (p.stage == 0) {
        EXPECT_FALSE(client->expect_line(Stream::out, attempt, 3000ms)) << client->out();
    } else {
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(client->expect_line(Stream::out, attempt, 3000ms)) << client->transcript();
            Ms gap = since(last);
            last = Clock::now();
            EXPECT_GE(gap.count(), 950) << "attempt " << i;
            EXPECT_LE(gap.count(), 2000) << "attempt " << i;
        }
    }
    EXPECT_LT(cpu_ticks(client->pid()) - cpu, 20) << "the client spins";
    EXPECT_LT(client->out().size(), 1000u);
    EXPECT_EQ(client->err(), "");
    if (p.stage == 0)
        return;

    // A server that comes up is found at the next attempt.
    expect_found_by(*client, port, 3000ms);
}

INSTANTIATE_TEST_SUITE_P(Programs, RefusedConnectTest,
                         ::testing::ValuesIn(programs_where(windows_line_on_linux)), ProgramName());

} // namespace
} // namespace harness
