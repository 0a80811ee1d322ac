// Client mode against a raw listener standing in for the server.
#include "client_fixture.h"

namespace harness
{
namespace
{

class ClientTest : public ClientFixture
{
  protected:
    // Stage 0 ends: the Linux lines with their "EE" line and then the check
    // "0", the Windows line on the check of its read alone.
    void expect_end(const std::string &ee_line, const char *function)
    {
        auto st = client->wait_exit(5000ms);
        ASSERT_TRUE(st) << "still running";
        EXPECT_TRUE(st->exited && st->code == 1) << st->describe();
        if (p.line != Line::windows) {
            EXPECT_TRUE(client->expect_line(Stream::err, "^" + ee_line + "$")) << client->err();
        }
        EXPECT_TRUE(client->expect_line(Stream::err, check_report(p, function, p.texts->end_check)))
            << client->err();
        EXPECT_EQ(client->count_lines(Stream::err, "^(EE|WW) "), p.line == Line::windows ? 0 : 1)
            << client->err();
    }

    // Chat works both ways on the current connection.
    void expect_chat()
    {
        // The try line of the attempt that connected may come after the
        // accept: what arrives is matched as a line of its own.
        ASSERT_TRUE(peer->send_all("welcome back\n"));
        EXPECT_TRUE(client->expect_line(Stream::out, "^welcome back$")) << client->out();
        ASSERT_TRUE(client->write_stdin("thanks\n"));
        EXPECT_EQ(peer->recv_exact(7, typed_wait(p)), "thanks\n");
    }
};

TEST_P(ClientTest, ReportsItsTryAndItsSuccess)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(client->expect_line(
        Stream::out, line(p.texts->client_open, "port=" + port() + " hostname=127\\.0\\.0\\.1")));
    ASSERT_NO_FATAL_FAILURE(connect());
    if (p.line == Line::windows) {
        // No success line: what arrives is all that follows the try line.
        ASSERT_TRUE(peer->send_all("first\n"));
        EXPECT_TRUE(client->expect_line(Stream::out, "^first$")) << client->out();
        EXPECT_EQ(client->count_lines(Stream::out, "^II "), 2) << client->out();
    } else {
        // The first descriptor after the standard streams.
        EXPECT_EQ(socket, 3);
    }
    EXPECT_EQ(client->err(), "");
}

TEST_P(ClientTest, CopiesReceivedBytesToStandardOutputUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connect());
    std::string lines = client->out();
    std::string bytes = "hello\nno newline here";
    ASSERT_TRUE(peer->send_all("hello\n"));
    ASSERT_TRUE(client->wait_bytes(Stream::out, lines.size() + 6, 5000ms));
    ASSERT_TRUE(peer->send_all("no newline here"));
    ASSERT_TRUE(client->wait_bytes(Stream::out, lines.size() + bytes.size(), 5000ms));
    EXPECT_EQ(client->out(), lines + bytes);

    std::string bin = binary(64 * 1024, 9);
    ASSERT_TRUE(peer->send_all(bin));
    ASSERT_TRUE(client->wait_bytes(Stream::out, lines.size() + bytes.size() + bin.size(), 10000ms));
    EXPECT_TRUE(client->out() == lines + bytes + bin) << "the binary chunk came out changed";
}

// Typing at the client.
class TypingTest : public ClientTest
{
  protected:
    TypingTest() { keyboard = Keyboard::console; }
};

TEST_P(TypingTest, SendsTypedLinesToTheServer)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(client->write_stdin("hello server\n"));
    EXPECT_EQ(peer->recv_exact(13, typed_wait(p)), "hello server\n");
    ASSERT_TRUE(client->write_stdin("\n"));
    EXPECT_EQ(peer->recv_exact(1, typed_wait(p)), "\n");
    if (p.line == Line::native) {
        // Standard input is copied as it comes, whatever it holds.
        std::string bin = binary(3000, 4);
        ASSERT_TRUE(client->write_stdin(bin));
        EXPECT_TRUE(peer->recv_exact(bin.size(), 5000ms) == bin);
    } else {
        // A line longer than one read goes out in pieces, one per poll, with
        // no other key: on the Windows build too, where the console keeps
        // what a read left out of the key test's sight.  A line as long as
        // one read is followed by its newline at the next poll.
        for (size_t length : {1459, 3000}) {
            std::string line = std::string(length, 'x') + "\n";
            ASSERT_TRUE(client->write_stdin(line));
            EXPECT_EQ(peer->recv_exact(line.size(), typed_wait(p)), line) << length;
        }
    }
}

TEST_P(ClientTest, ConnectsOverIpv6)
{
    // The native line looks up the name of the address it tries.
    SpawnOptions opt;
    opt.private_hosts = p.line == Line::native;
    if (opt.private_hosts && !Process::private_hosts_available())
        GTEST_SKIP() << "needs a private hosts file, so that ::1 is looked up locally";
    ASSERT_NO_FATAL_FAILURE(start(Family::v6, opt));
    ASSERT_NO_FATAL_FAILURE(connect(Family::v6));
    std::string lines = client->out();
    ASSERT_TRUE(peer->send_all("over v6\n"));
    ASSERT_TRUE(client->wait_bytes(Stream::out, lines.size() + 8, 5000ms));
    EXPECT_EQ(client->out(), lines + "over v6\n");
}

// Stage 0 has no second attempt: the first failure ends the program.
class ClientEndTest : public ClientTest
{
};

// The Linux lines see a refused connect at stage 0 too.
class RefusedEndTest : public ClientTest
{
};

TEST_P(RefusedEndTest, RefusedConnectEnds)
{
    ASSERT_NO_FATAL_FAILURE(start_refused());
    auto m = client->expect_line(Stream::out, try_line());
    ASSERT_TRUE(m);
    if (p.line == Line::native) {
        expect_end("EE " + literal(p.texts->client_connect) + ": connect fail to socket " +
                       (*m)[1] + ": Connection refused",
                   p.texts->client_connect);
        return;
    }
    // The socket is read from the attempt on, and the read comes first in a
    // turn: the read handler may see the refusal before the completion does.
    auto st = client->wait_exit(5000ms);
    ASSERT_TRUE(st) << "still running";
    EXPECT_TRUE(st->exited && st->code == 1) << st->describe();
    std::string by_read = "EE " + literal(p.texts->client_handle) + ": connect fail to socket " +
                          (*m)[1] + " rv 0: .*";
    std::string by_completion = "EE " + literal(p.texts->client_connect) +
                                ": connect fail to socket " + (*m)[1] + ": Connection refused";
    auto ee = client->expect_line(Stream::err, "^(" + by_read + "|" + by_completion + ")$");
    ASSERT_TRUE(ee) << client->err();
    const char *function = (*ee)[0].find(p.texts->client_handle) != std::string::npos
                               ? p.texts->client_handle
                               : p.texts->client_connect;
    EXPECT_TRUE(client->expect_line(Stream::err, check_report(p, function, "0"))) << client->err();
}

// Windows stage 0 watches no except set, and Winsock reports a refused
// connect there alone: the socket never turns readable, so nothing ends the
// client.
class UnwatchedConnectTest : public ClientTest
{
};

TEST_P(UnwatchedConnectTest, RefusedConnectGoesUnnoticed)
{
    ASSERT_NO_FATAL_FAILURE(start_refused());
    ASSERT_TRUE(client->expect_line(Stream::out, try_line()));
    if (client->wait_exit(1000ms) && refusals_may_be_read(p)) {
        // Wine showed the refusal in the read set as well: the read failed
        // and the client ended on its check, with nothing else said.
        EXPECT_TRUE(client->expect_line(Stream::err,
                                        check_report(p, p.texts->client_read, p.texts->end_check)))
            << client->err();
        EXPECT_EQ(client->count_lines(Stream::err, "."), 1) << client->err();
    } else {
        EXPECT_TRUE(client->running()) << client->err();
        EXPECT_EQ(client->err(), "");
    }
    EXPECT_EQ(client->count_lines(Stream::out, "."), 2) << client->out();
}

// The ways a connected client loses its connection, and the socket's
// pending error after its read returned 0 or less.
struct Loss {
    const char *what;
    void (*cause)(Peer &server_end);
    const char *error; // pattern for the error text
};

const Loss losses[] = {
    {"server closes", [](Peer &peer) { peer.close(); }, nullptr},
    // The failed read may already have taken the pending error.
    {"server resets", [](Peer &peer) { peer.reset(); }, ".*"},
};

// The text of the pending error after a loss: none pending when the server
// simply closed.
std::string loss_error(const Program &p, const char *error)
{
    return error != nullptr ? error : literal(no_error_text(p));
}

TEST_P(ClientEndTest, LostConnectionEnds)
{
    for (const Loss &loss : losses) {
        SCOPED_TRACE(loss.what);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(connect());
        loss.cause(*peer);
        expect_end("EE " + literal(p.texts->client_handle) + ": connect fail to socket " +
                       std::to_string(socket) + " rv 0: " + loss_error(p, loss.error),
                   p.texts->client_handle);
    }
}

// From stage 1 on a client connects again 5000 ms after a failure.
class ReconnectTest : public ClientTest
{
  protected:
    // The pause after a failure: silent for all but its last second, no
    // socket open; then the next attempt, which is accepted.
    void expect_pause_then_attempt()
    {
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client->expect_line(Stream::out, try_line(), 4000ms)) << "tried again early";
        EXPECT_EQ(sockets_open(client->pid()), 0) << "a socket stayed open during the pause";
        auto m = client->expect_line(Stream::out, try_line(), 3000ms);
        ASSERT_TRUE(m) << "no new attempt";
        // Measured from when the warning was seen, a little after the timer was set.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
        socket = std::stoll((*m)[1]);
        peer = server->accept(5000ms);
        ASSERT_TRUE(peer) << "the new attempt did not connect";
        ASSERT_TRUE(client->expect_line(Stream::out, success_line())) << client->out();
    }
};

TEST_P(ReconnectTest, RefusedConnectIsTriedAgainAfterFiveSeconds)
{
    ASSERT_NO_FATAL_FAILURE(start_refused());
    auto m = client->expect_line(Stream::out, try_line());
    ASSERT_TRUE(m);
    EXPECT_TRUE(client->expect_line(Stream::err, "^WW " + literal(p.texts->client_connect) +
                                                     ": connect fail to 127\\.0\\.0\\.1 port " +
                                                     port() + " socket " + (*m)[1] +
                                                     ": Connection refused$"))
        << client->err();

    // The server appears during the pause and is reached by the next attempt.
    ASSERT_NO_FATAL_FAILURE(listen_again());
    expect_pause_then_attempt();
    expect_chat();
    EXPECT_EQ(client->count_lines(Stream::err, "^WW "), 1) << client->err();
}

TEST_P(ReconnectTest, LostConnectionIsWarnedOnceAndTriedAgain)
{
    for (const Loss &loss : losses) {
        SCOPED_TRACE(loss.what);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(connect());
        loss.cause(*peer);
        EXPECT_TRUE(client->expect_line(
            Stream::err, "^WW " + literal(p.texts->client_handle) +
                             ": connect fail to 127\\.0\\.0\\.1 port " + port() + " socket " +
                             std::to_string(socket) + " rv 0: " + loss_error(p, loss.error) + "$"))
            << client->err();
        expect_pause_then_attempt();
        expect_chat();
        EXPECT_EQ(client->count_lines(Stream::err, "^WW "), 1) << client->err();
    }
}

TEST_P(ReconnectTest, LongHostAndPortAreCutTo79Characters)
{
    if (!Process::private_hosts_available())
        GTEST_SKIP() << "needs a private hosts file that knows the long name";
    server = Listener::open(Family::v4, free_port());
    ASSERT_TRUE(server);
    // Leading zeros keep the port's number; what follows the 79th character
    // would change it.
    std::string port79 = std::string(79 - port().size(), '0') + port();
    std::string host = std::string(long_hostname) + "-and-more";
    SpawnOptions opt;
    opt.private_hosts = true;
    client = launch(p, {"c", host, port79 + "123"}, opt);
    EXPECT_TRUE(
        client->expect_line(Stream::out, line(p.texts->client_open,
                                              "port=" + port79 + "123 hostname=" + literal(host))));
    EXPECT_TRUE(client->expect_line(
        Stream::out, line(p.texts->client_attempt, "connect try to " + literal(long_hostname) +
                                                       " \\(" + literal(peer_text(p)) +
                                                       "\\) port " + port79 + " socket [0-9]+")))
        << client->out() << client->err();
    EXPECT_TRUE(server->accept(5000ms)) << "the cut port was not the one resolved";
}

// The Windows line tries again at once, from stage 1 on: a refused connect
// is noticed in the except set without a word, a lost connection with one
// warning.
class ImmediateReconnectTest : public ClientTest
{
  protected:
    ImmediateReconnectTest() { keyboard = Keyboard::console; }

    // No attempt was warned of; under Wine, only refusals it showed in the
    // read set as well (the read fails and the client warns), as many as
    // the machine's load makes it.
    void expect_silent_refusals()
    {
        if (!refusals_may_be_read(p)) {
            EXPECT_EQ(client->err(), "") << "a refused attempt was reported";
            return;
        }
        int refusals = client->count_lines(
            Stream::err, "^WW " + literal(p.texts->client_handle) +
                             ": connect fail to 127\\.0\\.0\\.1 port [0-9]+ socket [0-9]+ rv 0: "
                             "Connection refused$");
        EXPECT_EQ(client->count_lines(Stream::err, "."), refusals) << client->err();
    }
};

TEST_P(ImmediateReconnectTest, RefusedConnectIsTriedAgainAtOnceWithoutAWord)
{
    ASSERT_NO_FATAL_FAILURE(start_refused());
    ASSERT_TRUE(next_try()) << client->out() << client->err();

    // A stream of attempts, one try line each, with no warning at all and
    // none of the Linux lines' 5000 ms pause: each takes as long as the
    // refusal does, about a second from a Windows host and from the layer
    // that stands in for one; Wine refuses at once.
    const bool wine = p.build == Build::for_windows;
    Gaps gaps;
    gaps.mark(); // the first attempt
    for (int i = 1; i < (wine ? 2000 : 4); i++) {
        ASSERT_TRUE(next_try()) << "attempt " << i << " did not come";
        gaps.mark();
    }
    EXPECT_LT(gaps.longest().count(), wine ? 1000 : 2500) << "a pause between two attempts";
    expect_silent_refusals();

    // The server appears and an attempt reaches it.
    ASSERT_NO_FATAL_FAILURE(listen_again());
    ASSERT_NO_FATAL_FAILURE(accept_attempt());
    expect_chat();
    expect_silent_refusals();
}

TEST_P(ImmediateReconnectTest, LostConnectionIsWarnedOnceAndTriedAgainAtOnce)
{
    for (const Loss &loss : losses) {
        SCOPED_TRACE(loss.what);
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(connect());
        // A chat first: the connect has been seen to succeed when it is lost.
        ASSERT_TRUE(peer->send_all("hello\n"));
        ASSERT_TRUE(client->expect_line(Stream::out, "^hello$")) << client->out();
        loss.cause(*peer);
        EXPECT_TRUE(client->expect_line(
            Stream::err, "^WW " + literal(p.texts->client_handle) +
                             ": connect fail to 127\\.0\\.0\\.1 port " + port() + " socket " +
                             std::to_string(socket) + " rv 0: " + loss_error(p, loss.error) + "$"))
            << client->err();
        auto warned = std::chrono::steady_clock::now();
        ASSERT_TRUE(next_try()) << "no new attempt";
        EXPECT_LT(std::chrono::steady_clock::now() - warned, 1000ms) << "the new attempt waited";
        peer = server->accept(5000ms);
        ASSERT_TRUE(peer) << "the new attempt did not connect";
        expect_chat();
        EXPECT_EQ(client->count_lines(Stream::err, "."), 1) << client->err();
        EXPECT_EQ(client->count_lines(Stream::out, "connect try"), 2) << client->out();
    }
}

// The native line watches standard input like a socket.  At stage 0 its end
// is a lost connection like any other.
class StdinStageZeroTest : public ClientTest
{
};

TEST_P(StdinStageZeroTest, EndOfStandardInputEnds)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connect());
    client->close_stdin();
    expect_end("EE " + literal(p.texts->client_handle) + ": connect fail to socket " +
                   std::to_string(socket) + " rv 0: Success",
               p.texts->client_handle);
}

// From stage 1 on the end of standard input only stops it being watched, and
// a line typed without a connection cannot be written.
class StdinTest : public ClientTest
{
};

TEST_P(StdinTest, EndOfStandardInputLeavesTheChatRunning)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connect());
    client->close_stdin();
    // No warning, no new attempt, no busy loop on the ended input.
    EXPECT_FALSE(client->expect_line(Stream::err, ".", 1000ms)) << client->err();
    long cpu = usage({client->pid()}).ticks;
    std::string before = client->out();
    ASSERT_TRUE(peer->send_all("still listening\n"));
    ASSERT_TRUE(client->wait_bytes(Stream::out, before.size() + 16, 5000ms));
    EXPECT_EQ(client->out(), before + "still listening\n");
    EXPECT_TRUE(peer->quiet_for(1000ms)) << "the connection was dropped";
    EXPECT_LT(usage({client->pid()}).ticks - cpu, 20) << "the client spins";
    EXPECT_EQ(client->count_lines(Stream::out, "connect try"), 1);
    EXPECT_TRUE(client->running());
}

// A line typed while there is no connection is dropped with one warning;
// the client goes on, and what is typed once it is connected arrives.
TEST_P(StdinTest, LineTypedWithoutConnectionIsDroppedWithOneWarning)
{
    ASSERT_NO_FATAL_FAILURE(start_refused());
    ASSERT_TRUE(next_try()) << client->transcript();
    ASSERT_TRUE(client->expect_line(Stream::err, "^WW .*Connection refused$"));
    // Waiting to reconnect: there is no socket to take the line.
    ASSERT_TRUE(client->write_stdin("anyone?\n"));
    ASSERT_TRUE(client->expect_line(Stream::err, "^WW send: Transport endpoint is not connected$"))
        << client->transcript();
    EXPECT_TRUE(client->running()) << client->transcript();

    ASSERT_NO_FATAL_FAILURE(listen_again());
    ASSERT_TRUE(next_try(7000ms)) << client->transcript();
    peer = server->accept(5000ms);
    ASSERT_TRUE(peer) << "the client did not connect";
    ASSERT_NO_FATAL_FAILURE(expect_success());
    ASSERT_TRUE(client->write_stdin("typed when connected\n"));
    EXPECT_EQ(peer->recv_exact(21, 5000ms), "typed when connected\n") << "the dropped line came";
    EXPECT_EQ(client->count_lines(Stream::err, "^WW send"), 1) << client->err();
}

INSTANTIATE_TEST_SUITE_P(Programs, ClientTest, ::testing::ValuesIn(programs()), ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, TypingTest, ::testing::ValuesIn(programs()), ProgramName());
CHAT_MARK_SUITE(console, TypingTest);
INSTANTIATE_TEST_SUITE_P(Programs, ClientEndTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.stage == 0;
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, RefusedEndTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.stage == 0 && p.line != Line::windows;
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, UnwatchedConnectTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.stage == 0 && p.line == Line::windows;
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, ReconnectTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.stage >= 1 && p.line != Line::windows;
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, ImmediateReconnectTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.stage >= 1 && p.line == Line::windows;
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, StdinStageZeroTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.line == Line::native && p.stage == 0;
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, StdinTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.line == Line::native && p.stage >= 1;
                         })),
                         ProgramName());

} // namespace
} // namespace harness
