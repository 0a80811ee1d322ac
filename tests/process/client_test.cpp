// Client mode against a raw listener standing in for the server.
#include "client_fixture.h"

#include <thread>

namespace harness
{
namespace
{

class ClientTest : public ClientFixture
{
  protected:
    // A client that does not reconnect ends: with its "EE" line and then
    // its end check, or on the check of its read alone.
    void expect_end(const std::string &ee_line, const char *function)
    {
        auto st = client->wait_exit(5000ms);
        ASSERT_TRUE(st) << "still running";
        EXPECT_TRUE(st->exited && st->code == 1) << st->describe();
        const bool says_why = p.does->after_loss == AfterLoss::ends_with_a_line;
        if (says_why) {
            EXPECT_TRUE(client->expect_line(Stream::err, "^" + ee_line + "$")) << client->err();
        }
        EXPECT_TRUE(client->expect_line(Stream::err, check_report(p, function, p.texts->end_check)))
            << client->err();
        EXPECT_EQ(client->count_lines(Stream::err, "^(EE|WW) "), says_why ? 1 : 0) << client->err();
    }

    // Chat works both ways on the current connection.  Its line is the
    // first typed into its client.
    void expect_chat()
    {
        // The try line of the attempt that connected may come after the
        // accept: what arrives is matched as a line of its own.
        ASSERT_TRUE(peer->send_all("welcome back\n"));
        EXPECT_TRUE(client->expect_line(Stream::out, "^welcome back$")) << client->out();
        ASSERT_TRUE(client->write_stdin("thanks\n"));
        EXPECT_EQ(peer->recv_exact(7, first_typed_wait(p)), "thanks\n");
    }
};

TEST_P(ClientTest, ReportsItsTryAndItsSuccess)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(client->expect_line(
        Stream::out, line(p.texts->client_open, "port=" + port() + " hostname=127\\.0\\.0\\.1")));
    ASSERT_NO_FATAL_FAILURE(connect());
    if (p.texts->client_connect == none) {
        // No success line: what arrives is all that follows the try line.
        ASSERT_TRUE(peer->send_all("first\n"));
        EXPECT_TRUE(client->expect_line(Stream::out, "^first$")) << client->out();
        EXPECT_EQ(client->count_lines(Stream::out, "^II "), 2) << client->out();
    }
    if (p.does->sockets == Sockets::berkeley) {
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
    EXPECT_EQ(peer->recv_exact(13, first_typed_wait(p)), "hello server\n");
    ASSERT_TRUE(client->write_stdin("\n"));
    EXPECT_EQ(peer->recv_exact(1, typed_wait(p)), "\n");
    if (p.does->typing == Typing::watched) {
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
    // A client that looks up the name of the address it tries.
    SpawnOptions opt;
    opt.private_hosts = p.does->looks_up_names;
    if (opt.private_hosts && !Process::private_hosts_available())
        GTEST_SKIP() << "needs a private hosts file, so that ::1 is looked up locally";
    ASSERT_NO_FATAL_FAILURE(start(Family::v6, opt));
    ASSERT_NO_FATAL_FAILURE(connect(Family::v6));
    std::string lines = client->out();
    ASSERT_TRUE(peer->send_all("over v6\n"));
    ASSERT_TRUE(client->wait_bytes(Stream::out, lines.size() + 8, 5000ms));
    EXPECT_EQ(client->out(), lines + "over v6\n");
}

// A client with no second attempt: the first failure ends the program.
class ClientEndTest : public ClientTest
{
};

// A client with no second attempt that is told of a refused connect.
class RefusedEndTest : public ClientTest
{
};

TEST_P(RefusedEndTest, RefusedConnectEnds)
{
    ASSERT_NO_FATAL_FAILURE(start_refused());
    auto m = client->expect_line(Stream::out, try_line());
    ASSERT_TRUE(m);
    // The completion reports the refusal; where the socket is read from the
    // attempt on, the read comes first in a turn and may see it instead.
    std::string by_completion = "EE " + literal(p.texts->client_connect) +
                                ": connect fail to socket " + (*m)[1] + ": Connection refused";
    std::string by_read = "EE " + literal(p.texts->client_handle) + ": connect fail to socket " +
                          (*m)[1] + " rv 0: .*";
    std::string ee_line = by_completion;
    if (p.does->refusal_may_be_read)
        ee_line = "(" + by_read + "|" + by_completion + ")";
    auto st = client->wait_exit(5000ms);
    ASSERT_TRUE(st) << "still running";
    EXPECT_TRUE(st->exited && st->code == 1) << st->describe();
    auto ee = client->expect_line(Stream::err, "^" + ee_line + "$");
    ASSERT_TRUE(ee) << client->err();
    const char *function = (*ee)[0].find(p.texts->client_handle) != std::string::npos
                               ? p.texts->client_handle
                               : p.texts->client_connect;
    EXPECT_TRUE(client->expect_line(Stream::err, check_report(p, function, p.texts->end_check)))
        << client->err();
    EXPECT_EQ(client->count_lines(Stream::err, "^(EE|WW) "), 1) << client->err();
}

// A client that watches no except set, where Winsock reports a refused
// connect alone: the socket never turns readable, so nothing ends the
// client, and it waits without spinning.
class UnwatchedConnectTest : public ClientTest
{
};

TEST_P(UnwatchedConnectTest, RefusedConnectGoesUnnoticed)
{
    ASSERT_NO_FATAL_FAILURE(start_refused());
    ASSERT_TRUE(client->expect_line(Stream::out, try_line()));
    std::vector<pid_t> pids = processes_naming(port());
    Usage before = usage(pids);
    if (client->wait_exit(3000ms) && refusals_may_be_read(p)) {
        // Wine showed the refusal in the read set as well: the read failed
        // and the client ended on its check, with nothing else said.
        EXPECT_TRUE(client->expect_line(Stream::err,
                                        check_report(p, p.texts->client_read, p.texts->end_check)))
            << client->err();
        EXPECT_EQ(client->count_lines(Stream::err, "."), 1) << client->err();
    } else {
        EXPECT_TRUE(client->running()) << client->err();
        EXPECT_EQ(client->err(), "");
        EXPECT_LT(usage(pids).ticks - before.ticks, 20) << "the client spins";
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

// A client that tries again after a failure, after a pause or at once, and
// is told of a refused connect or not, as its row says.
class ReconnectTest : public ClientTest
{
  protected:
    ReconnectTest() { keyboard = Keyboard::console; }

    // The warning of the refused try on socket.
    std::string refusal_warning(const std::string &socket) const
    {
        return "^" + std::string(p.does->failure_level) + " " + literal(p.texts->client_connect) +
               ": connect fail to 127\\.0\\.0\\.1 port " + port() + " socket " + socket +
               ": Connection refused$";
    }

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

    // The wait from the warning of a lost connection to the next try: the
    // row's reconnect_after, with no try until its last half second and,
    // in a pause, no socket open.
    void expect_next_try_after_warning()
    {
        const Span wait = p.does->reconnect_after;
        auto warned = std::chrono::steady_clock::now();
        Ms quiet = wait.least > 500ms ? wait.least - 500ms : 0ms;
        if (quiet > 0ms) {
            EXPECT_FALSE(client->expect_line(Stream::out, try_line(), quiet))
                << "tried again early";
        }
        if (p.does->after_loss == AfterLoss::tries_after_pause) {
            EXPECT_EQ(sockets_open(client->pid()), 0) << "a socket stayed open during the pause";
        }
        ASSERT_TRUE(next_try(wait.most - quiet + 2000ms)) << "no new attempt";
        Ms waited = std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - warned);
        EXPECT_GE(waited.count(), wait.least.count()) << "the new attempt came early";
        EXPECT_LE(waited.count(), wait.most.count()) << "the new attempt waited";
    }
};

// While nothing listens, a client tries again and again, each try the row's
// retry_gap after the last: about five seconds on the lines that pause,
// about one on the Windows line (the Winsock layer takes a second to refuse;
// Wine refuses at once, and the client waits out the second).  It warns of
// each refusal or of none, spins in none of its waits, and reaches the
// server once one listens.
TEST_P(ReconnectTest, RefusedConnectIsTriedAgainAfterItsGap)
{
    ASSERT_NO_FATAL_FAILURE(start_refused());
    ASSERT_TRUE(next_try(start_wait(p))) << client->out() << client->err();

    // At least one gap and three seconds of tries; a bounded count where
    // they come at once.
    const Span gap = p.does->retry_gap;
    long cpu = usage({client->pid()}).ticks;
    auto began = std::chrono::steady_clock::now(), last = began;
    int tries = 1;
    for (;;) {
        if (warns_refusals(p)) {
            ASSERT_TRUE(client->expect_line(Stream::err, refusal_warning(std::to_string(socket))))
                << "try " << tries << " was not warned of; " << client->err();
        }
        if (tries == 1 && p.does->after_loss == AfterLoss::tries_after_pause) {
            std::this_thread::sleep_for(1000ms);
            EXPECT_EQ(sockets_open(client->pid()), 0) << "a socket stayed open during the pause";
        }
        if (tries == 2000 || (tries >= 2 && std::chrono::steady_clock::now() - began >= 3000ms))
            break;
        ASSERT_TRUE(next_try(gap.most + 2000ms)) << "try " << tries + 1 << " did not come";
        auto now = std::chrono::steady_clock::now();
        Ms waited = std::chrono::duration_cast<Ms>(now - last);
        note_bound("gap between tries", gap.most, waited);
        ASSERT_GE(waited.count(), gap.least.count()) << "try " << tries + 1 << " came early";
        ASSERT_LE(waited.count(), gap.most.count()) << "a pause before try " << tries + 1;
        last = now;
        tries++;
    }
    if (gap.least > 0ms) {
        EXPECT_LT(usage({client->pid()}).ticks - cpu, 20) << "the client spins";
    }
    if (warns_refusals(p)) {
        EXPECT_EQ(client->count_lines(Stream::err, "."), tries) << client->err();
    } else {
        expect_silent_refusals();
    }

    // The server appears and an attempt reaches it: the next, where each
    // try's refusal has been seen; else the one pending may be refused.
    ASSERT_NO_FATAL_FAILURE(listen_again());
    if (p.texts->client_connect != none) {
        // Its success line names the socket of its try line.
        ASSERT_TRUE(next_try(gap.most + 2000ms)) << client->out() << client->err();
    }
    ASSERT_NO_FATAL_FAILURE(accept_attempt(gap.most + 5000ms));
    ASSERT_NO_FATAL_FAILURE(expect_success());
    expect_chat();
    if (warns_refusals(p)) {
        EXPECT_EQ(client->count_lines(Stream::err, "."), tries) << client->err();
    } else {
        expect_silent_refusals();
    }
}

TEST_P(ReconnectTest, LostConnectionIsWarnedOnceAndTriedAgain)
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
            Stream::err, "^" + std::string(p.does->failure_level) + " " +
                             literal(p.texts->client_handle) +
                             ": connect fail to 127\\.0\\.0\\.1 port " + port() + " socket " +
                             std::to_string(socket) + " rv 0: " + loss_error(p, loss.error) + "$"))
            << client->err();
        ASSERT_NO_FATAL_FAILURE(expect_next_try_after_warning());
        peer = server->accept(5000ms);
        ASSERT_TRUE(peer) << "the new attempt did not connect";
        ASSERT_NO_FATAL_FAILURE(expect_success());
        expect_chat();
        EXPECT_EQ(client->count_lines(Stream::err, "."), 1) << client->err();
        EXPECT_EQ(client->count_lines(Stream::out, "connect try"), 2) << client->out();
    }
}

// A client that keeps its target to reconnect to cuts a longer host or
// port to the 79 characters it keeps.
class LongTargetTest : public ClientTest
{
};

TEST_P(LongTargetTest, LongHostAndPortAreCutTo79Characters)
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

// A client that watches standard input like a socket, where its end is a
// lost connection like any other.
class StdinEndIsALossTest : public ClientTest
{
};

TEST_P(StdinEndIsALossTest, EndOfStandardInputEnds)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connect());
    client->close_stdin();
    expect_end("EE " + literal(p.texts->client_handle) + ": connect fail to socket " +
                   std::to_string(socket) + " rv 0: " + literal(p.does->no_error),
               p.texts->client_handle);
}

// A client where the end of standard input only stops it being watched; a
// line typed without a connection cannot be written.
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
                             return !reconnects(p);
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, RefusedEndTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return !reconnects(p) && warns_refusals(p);
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, UnwatchedConnectTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.does->refusal == Refusal::unnoticed;
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, ReconnectTest, ::testing::ValuesIn(programs_where(reconnects)),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, LongTargetTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.does->long_target == LongTarget::cut_to_79;
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, StdinEndIsALossTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.does->input_end == InputEnd::ends_as_a_loss;
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, StdinTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.does->input_end == InputEnd::ignored;
                         })),
                         ProgramName());

} // namespace
} // namespace harness
