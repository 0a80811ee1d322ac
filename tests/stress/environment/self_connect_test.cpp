// A client handed its target port as its own source port connects to
// itself.  Here that is made certain: a private network namespace whose
// outgoing connections take the target port first.  The connect counts as
// refused, with its line's warning, and the port is free again for the
// server that comes up later.
#include "common.h"
#include "stress.h"

#include <unistd.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

class SelfConnectTest : public PrivateNetworkTest
{
  protected:
    int port = 0;

    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        port = free_port();
        // The target first; the next port once a server holds the target.
        ASSERT_TRUE(set_local_port_range(port, port + 1));
    }
};

TEST_P(SelfConnectTest, ConnectionToItselfIsRefused)
{
    auto client = launch(p, {"c", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(client->expect_line(Stream::out, try_line(p, "127.0.0.1", peer_text(p), port)))
        << client->transcript();
    if (p.texts->client_connect != nullptr) {
        std::string server =
            p.stage == 0 ? "" : "127\\.0\\.0\\.1 port " + std::to_string(port) + " ";
        std::string level = p.stage == 0 ? "EE " : "WW ";
        EXPECT_TRUE(client->expect_line(
            Stream::err, "^" + level + literal(p.texts->client_connect) + ": connect fail to " +
                             server + "socket [0-9]+: Connection refused$"))
            << client->transcript();
        EXPECT_EQ(client->count_lines(Stream::out, "connect success"), 0) << client->out();
    } else {
        // The Windows line warns of no refusal: it tries again (stage 0,
        // never told, waits), and what is typed meanwhile never comes back.
        ASSERT_TRUE(client->write_stdin("to myself\n"));
        if (p.stage == 0)
            usleep(2000000);
        else
            EXPECT_TRUE(client->expect_line(Stream::out,
                                            try_line(p, "127.0.0.1", peer_text(p), port), 3000ms))
                << client->transcript();
        EXPECT_EQ(client->out().find("to myself"), std::string::npos) << client->out();
        if (p.stage == 0) {
            EXPECT_TRUE(client->running()) << client->transcript();
            return;
        }
    }
    if (p.stage == 0)
        return expect_orderly_end(*client);

    expect_found_by(*client, port, 8000ms);
}

INSTANTIATE_TEST_SUITE_P(Programs, SelfConnectTest,
                         ::testing::ValuesIn(programs_where(linux_build)), ProgramName());

} // namespace
} // namespace harness
