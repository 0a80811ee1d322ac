// A client handed its target port as its own source port connects to
// itself.  Here that is made certain: a private network namespace whose
// outgoing connections take the target port first.  The connect counts as
// refused, as its row has refusals heard (warned, tried again without a
// word, or never noticed), and the port is free again for the server that
// comes up later.
#include "common.h"
#include "stress.h"

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

class SelfConnectTest : public PrivateNetworkTest
{
  protected:
    int port = 0;
    std::unique_ptr<Process> client;

    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        port = free_port();
        // The target first; the next port once a server holds the target.
        ASSERT_TRUE(set_local_port_range(port, port + 1));
    }

    std::string attempt() const { return try_line(p, "127.0.0.1", peer_text(p), port); }

    // A client that warns of refusals: its connect-failure line, at its
    // failure level, naming the server where its lines do; no success.
    void expect_refusal_warned()
    {
        std::string server = p.does->connect_lines_name_server
                                 ? "127\\.0\\.0\\.1 port " + std::to_string(port) + " "
                                 : "";
        EXPECT_TRUE(client->expect_line(Stream::err, "^" + literal(p.does->failure_level) + " " +
                                                         literal(p.texts->client_connect) +
                                                         ": connect fail to " + server +
                                                         "socket [0-9]+: Connection refused$"))
            << client->transcript();
        EXPECT_EQ(client->count_lines(Stream::out, "connect success"), 0) << client->out();
    }

    // A client told of refusals without a word: it tries again, and what
    // is typed meanwhile never comes back to it.
    void expect_tried_again()
    {
        ASSERT_TRUE(client->write_stdin("to myself\n"));
        EXPECT_TRUE(client->expect_line(Stream::out, attempt(), p.does->retry_gap.most + 1000ms))
            << client->transcript();
        EXPECT_EQ(client->out().find("to myself"), std::string::npos) << client->out();
    }

    // A client never told of refusals waits: well past the time its
    // refusal takes to come, it has not tried again nor ended, has spent
    // no CPU time to speak of, and what is typed never came back to it.
    void expect_kept_waiting()
    {
        ASSERT_TRUE(client->write_stdin("to myself\n"));
        long cpu = cpu_ticks(client->pid());
        EXPECT_FALSE(
            client->expect_line(Stream::out, attempt(), p.does->refusal_delay.most + 1000ms))
            << "tried again; " << client->transcript();
        EXPECT_LT(cpu_ticks(client->pid()) - cpu, 20) << "the client spins while it waits";
        EXPECT_TRUE(client->running()) << client->transcript();
        EXPECT_EQ(client->out().find("to myself"), std::string::npos) << client->out();
    }
};

TEST_P(SelfConnectTest, ConnectionToItselfIsRefused)
{
    client = launch(p, {"c", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(client->expect_line(Stream::out, attempt())) << client->transcript();
    switch (p.does->refusal) {
    case Refusal::warned:
        ASSERT_NO_FATAL_FAILURE(expect_refusal_warned());
        break;
    case Refusal::silent:
        ASSERT_NO_FATAL_FAILURE(expect_tried_again());
        break;
    case Refusal::unnoticed:
        return expect_kept_waiting();
    }
    // One that makes a single attempt ends on the refusal; one that tries
    // again finds the server that comes up on the port, free again.
    if (!reconnects(p))
        return expect_orderly_end(*client);
    expect_found_by(*client, port, p.does->retry_gap.most + 1000ms);
}

INSTANTIATE_TEST_SUITE_P(Programs, SelfConnectTest,
                         ::testing::ValuesIn(programs_where(linux_build)), ProgramName());

} // namespace
} // namespace harness
