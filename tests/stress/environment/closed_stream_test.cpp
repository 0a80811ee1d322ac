// A program started with a standard stream closed.  No socket may take
// that stream's number: the program's own lines, and the bytes it copies
// to standard output, would go into the chat, and standard input would
// read a socket.  Rows: every Linux program, with stdin, stdout or stderr
// closed; every Windows program, with stdout or stderr closed, the streams
// it writes to (under Wine its keyboard is not read from its stdin).
#include "common.h"
#include "stress.h"

#include <tuple>

#include <unistd.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

using ClosedStreamRow = std::tuple<Program, std::string>;

// "stdout_chat_nix_3": the stream closed, then the program, whose build
// ends the name ("stdout_chat_win_3_exe").
std::string closed_stream_name(const ::testing::TestParamInfo<ClosedStreamRow> &info)
{
    std::string s = std::get<1>(info.param) + "_" + std::get<0>(info.param).name;
    for (char &ch : s)
        if (ch == '-' || ch == '.')
            ch = '_';
    return s;
}

class ClosedStreamTest : public ::testing::TestWithParam<ClosedStreamRow>
{
  protected:
    const Program &p = std::get<0>(GetParam());
    const std::string stream = std::get<1>(GetParam());

    std::string script() const
    {
        const char *fd = stream == "stdin" ? "0" : stream == "stdout" ? "1" : "2";
        return std::string("exec \"$@\" ") + fd + ">&-";
    }

    // A client that polls its keyboard reads it from the start, and stage 0
    // of the native line watches its input from the start: without it they
    // end, in order, at once.  A server goes on without it.
    bool input_ends() const { return stream == "stdin" && p.does->input_end != InputEnd::ignored; }
};

TEST_P(ClosedStreamTest, ClientKeepsItsSocketOutOfTheStream)
{
    int port = free_port();
    std::unique_ptr<Listener> server = Listener::open(Family::v4, port);
    ASSERT_TRUE(server) << last_error();
    auto client = launch_in_shell(p, script(), {"c", "127.0.0.1", std::to_string(port)});
    std::unique_ptr<Peer> peer = server->accept(5000ms * p.time_factor());
    ASSERT_TRUE(peer) << "the client did not connect; " << client->transcript();
    ASSERT_TRUE(peer->send_all("ping\n"));
    // Nothing comes back: no "II" line, no echo of what arrived.
    EXPECT_EQ(peer->recv_some(1500ms), "") << client->transcript();
    if (input_ends())
        return expect_orderly_end(*client);
    // What arrived went nowhere, and the client goes on, its connection
    // up: a write that failed there would end it.
    EXPECT_FALSE(peer->at_eof()) << client->transcript();
    EXPECT_TRUE(client->running()) << client->transcript();

    // Lost, the connection is warned about (into the closed stream, if that
    // is stderr) and the client goes on, or, where it makes one attempt,
    // ends in order.
    peer->close();
    if (!reconnects(p))
        return expect_orderly_end(*client);
    std::unique_ptr<Peer> again = server->accept(p.does->reconnect_after.most + 1000ms);
    ASSERT_TRUE(again) << "the client did not come back; " << client->transcript();
    EXPECT_EQ(again->recv_some(1000ms), "") << client->transcript();
    EXPECT_TRUE(client->running()) << client->transcript();
}

TEST_P(ClosedStreamTest, ServerKeepsItsSocketsOutOfTheStream)
{
    int port = free_port();
    auto server = launch_in_shell(p, script(), server_args(p, port));

    std::unique_ptr<Peer> a, b;
    for (auto start = Clock::now(); !a && since(start) < 5000ms * p.time_factor();) {
        a = Peer::connect(Family::v4, port, 1000ms);
        if (!a)
            usleep(50000);
    }
    ASSERT_TRUE(a) << "the server does not listen; " << server->transcript();
    b = Peer::connect(Family::v4, port);
    ASSERT_TRUE(b);
    // Until a has joined, what b says reaches nobody: say it until it does.
    std::string heard;
    for (auto start = Clock::now(); heard.empty() && since(start) < 5000ms;) {
        ASSERT_TRUE(b->send_all("hello\n"));
        heard = a->recv_some(200ms);
    }
    heard += a->recv_some(500ms);
    ASSERT_FALSE(heard.empty()) << server->transcript();
    // Only what b said, whole: none of the relay's own lines.
    EXPECT_EQ(heard.size() % 6, 0u) << heard;
    for (size_t i = 0; i < heard.size(); i += 6)
        EXPECT_EQ(heard.substr(i, 6), "hello\n") << heard;
    EXPECT_EQ(b->recv_some(500ms), "");
    EXPECT_TRUE(server->running()) << server->transcript();
}

std::vector<ClosedStreamRow> closed_stream_rows()
{
    std::vector<ClosedStreamRow> rows;
    for (const Program &p : programs())
        for (const char *stream : {"stdin", "stdout", "stderr"})
            if (linux_build(p) || std::string(stream) != "stdin")
                rows.emplace_back(p, stream);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedStreamTest, ::testing::ValuesIn(closed_stream_rows()),
                         closed_stream_name);

} // namespace
} // namespace harness
