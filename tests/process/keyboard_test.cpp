// The polled keyboard of the lines that do not watch standard input with
// select(): lines typed, lines lost, the end of the keyboard, and a real
// terminal.  The Windows build is typed into through a console of its own
// (Keyboard::console), as its users type at theirs.
#include "client_fixture.h"

#include <thread>

namespace harness
{
namespace
{

class KeyboardTest : public ClientFixture
{
  protected:
    KeyboardTest() { keyboard = Keyboard::console; }

    // A client connected to a raw listener, past its success line (the
    // Windows line has none), with a console to type into.
    void start_connected() { start_connected(launch_typed({"c", "127.0.0.1", port_for_client()})); }

    // The same for a client already started.
    void start_connected(std::unique_ptr<Process> started)
    {
        ASSERT_TRUE(server);
        client = std::move(started);
        peer = server->accept(start_wait(p));
        ASSERT_TRUE(peer) << client->out() << client->err();
        if (p.texts->client_connect != nullptr) {
            ASSERT_TRUE(client->expect_line(Stream::out, "connect success to "))
                << client->out() << client->err();
        }
    }

    // A first line typed and received: the keyboard is typed into and read.
    // Its wait holds the start of the typer and its console, which under
    // Wine take seconds, so it times nothing of the program's: what a test
    // times comes after it.
    void expect_typing_reaches()
    {
        ASSERT_TRUE(client->write_stdin("ready\n"));
        ASSERT_EQ(peer->recv_exact(6, first_typed_wait(p)), "ready\n") << client->err();
    }

    // A fresh listener for the client, and its port.
    std::string port_for_client()
    {
        server = Listener::open(Family::v4, free_port());
        return server ? port() : "0";
    }

    std::unique_ptr<Process> launch_typed(const std::vector<std::string> &args)
    {
        return launch(p, args, {}, keyboard);
    }

    // The program and, under Wine, its typer stay idle for a second: a poll
    // every 40 ms, a few hundred waits at most under Wine (a spin there
    // waits tens of thousands of times), no CPU to speak of.
    void expect_idle(const std::string &port_text)
    {
        std::vector<pid_t> pids = processes_naming(port_text);
        ASSERT_FALSE(pids.empty()) << "no process of the test runs";
        Usage before = usage(pids);
        std::this_thread::sleep_for(1000ms);
        Usage after = usage(pids);
        EXPECT_LT(after.ticks - before.ticks, 20) << "the program or its typer spins";
        EXPECT_LT(after.waits - before.waits, 2000) << "the program or its typer spins";
    }

    void expect_keyboard_end(Process &proc)
    {
        auto st = proc.wait_exit(5000ms);
        ASSERT_TRUE(st) << "still running";
        EXPECT_TRUE(st->exited && st->code == 1) << st->describe();
        EXPECT_TRUE(proc.expect_line(Stream::err, check_report(p, p.texts->keyboard, "rv != NULL")))
            << proc.err();
    }
};

TEST_P(KeyboardTest, TypedLinesReachTheServerWithinAPoll)
{
    ASSERT_NO_FATAL_FAILURE(start_connected());
    ASSERT_NO_FATAL_FAILURE(expect_typing_reaches());
    // One poll every 40 ms; allow for a loaded machine, and under Wine for
    // the console's and the sockets' requests to other processes, which
    // such a machine delays (over a second seen in a full lane).
    auto limit = under_wine(p) ? 2000ms : 1000ms;
    for (std::string line : {"one\n", "two words\n", "\n", "three\n"}) {
        auto typed = std::chrono::steady_clock::now();
        ASSERT_TRUE(client->write_stdin(line));
        EXPECT_EQ(peer->recv_exact(line.size(), typed_wait(p)), line);
        note_bound("typed line", limit, since(typed));
        EXPECT_LT(std::chrono::steady_clock::now() - typed, limit) << "line: " << line;
    }
    // Waiting for the next key costs a poll every 40 ms, nothing more.
    expect_idle(port());
}

TEST_P(KeyboardTest, TwoLinesTypedTogetherBothGo)
{
    ASSERT_NO_FATAL_FAILURE(start_connected());
    ASSERT_TRUE(client->write_stdin("first\nsecond\n"));
    EXPECT_EQ(peer->recv_exact(13, typed_wait(p)), "first\nsecond\n");
}

TEST_P(KeyboardTest, EndOfKeyboardInputEndsTheClient)
{
    ASSERT_NO_FATAL_FAILURE(start_connected());
    client->close_stdin();
    expect_keyboard_end(*client);
}

// Whatever ends a test's child, as a test's timeout does, ends the program:
// under Wine the console typer takes the program with it, and no process of
// the test is left running.
TEST_P(KeyboardTest, KilledChildLeavesNoProcessRunning)
{
    ASSERT_NO_FATAL_FAILURE(start_connected());
    ASSERT_FALSE(processes_naming(port()).empty());
    client->kill();
    EXPECT_TRUE(peer->wait_eof(5000ms)) << "the program's connection stayed open";
    auto killed = std::chrono::steady_clock::now();
    while (!processes_naming(port()).empty() && std::chrono::steady_clock::now() - killed < 5000ms)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(processes_naming(port()).empty()) << "a process of the test outlived it";
}

// From stage 1 on the client waits to connect again after a failure.
class KeyboardReconnectTest : public KeyboardTest
{
  protected:
    // Lines on stderr that are not warnings of a refusal Wine let the client
    // read (Winsock shows a refusal in the except set alone: no warning).
    int unexpected_err_lines()
    {
        int all = client->count_lines(Stream::err, ".");
        if (!refusals_may_be_read(p))
            return all;
        return all - client->count_lines(Stream::err, "^WW .* rv 0: Connection refused$");
    }
};

TEST_P(KeyboardReconnectTest, LineTypedWhileWaitingToReconnectIsLost)
{
    // Connected, with a line typed through, so that the lost line is typed
    // into a keyboard already read; then the server goes, and the client
    // warns of the lost connection.
    ASSERT_NO_FATAL_FAILURE(start_connected());
    ASSERT_NO_FATAL_FAILURE(expect_typing_reaches());
    server->close();
    peer.reset();
    ASSERT_TRUE(client->expect_line(Stream::err, "^WW .*connect fail")) << client->err();
    if (p.does->after_loss == AfterLoss::tries_at_once) {
        // Tried again at once: connects are refused one after another, each
        // still pending when the poll sends; go on until several polls have
        // run.
        ASSERT_TRUE(client->write_stdin("lost line\n"));
        auto typed = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - typed < 400ms)
            ASSERT_TRUE(client->expect_line(Stream::out, "connect try")) << "no more attempts";
    } else {
        // Waiting 5000 ms to connect again, with no socket at all.
        ASSERT_TRUE(client->write_stdin("lost line\n"));
    }

    ASSERT_NO_FATAL_FAILURE(listen_again());
    ASSERT_NO_FATAL_FAILURE(accept_attempt(8000ms));
    if (p.texts->client_connect != nullptr) {
        ASSERT_TRUE(client->expect_line(Stream::out, "connect success to "));
    }
    ASSERT_TRUE(client->write_stdin("after\n"));
    EXPECT_EQ(peer->recv_exact(6, typed_wait(p)), "after\n") << "the lost line came through";
    EXPECT_TRUE(client->running());
    // The one warning of the lost connection.
    EXPECT_EQ(unexpected_err_lines(), 1) << client->err();
}

// A server from stage 1 on reads no keyboard; at stage 0 the loop reads it
// in both modes, and stops looking at it once it has ended.
TEST_P(KeyboardTest, EndOfKeyboardEndsNoServer)
{
    Server s = start_server(p, nullptr, {}, Keyboard::console);
    Member a = join(s, p), b = join(s, p);
    ASSERT_TRUE(a.peer && b.peer);
    s.proc->close_stdin();
    EXPECT_FALSE(s.proc->wait_exit(500ms)) << "the server ended with its keyboard" << s.proc->err();
    ASSERT_TRUE(b.peer->send_all("still relaying\n"));
    EXPECT_EQ(a.peer->recv_exact(15, 5000ms), "still relaying\n");
    // Nor does it, or its typer, spin on the ended input.
    expect_idle(std::to_string(s.port));
}

// A line typed at a server reaches no peer, and the relay goes on: from
// stage 1 on nothing reads it, at stage 0 its send on the listening socket
// fails.
class ServerKeyboardTest : public KeyboardTest
{
};

TEST_P(ServerKeyboardTest, TypedLineReachesNoPeer)
{
    Server s = start_server(p, nullptr, {}, Keyboard::console);
    Member a = join(s, p), b = join(s, p);
    ASSERT_TRUE(a.peer && b.peer);
    ASSERT_TRUE(s.proc->write_stdin("typed at the server\n"));
    ASSERT_TRUE(a.peer->send_all("hello\n"));
    EXPECT_EQ(b.peer->recv_exact(6, 5000ms), "hello\n");
    EXPECT_TRUE(a.peer->quiet_for(300ms)) << "the typed line reached a peer";
    EXPECT_TRUE(b.peer->quiet_for(0ms)) << "the typed line reached a peer";
    // Typed again once the relay has run: both lines gone, still relaying.
    ASSERT_TRUE(s.proc->write_stdin("and again\n"));
    ASSERT_TRUE(b.peer->send_all("more\n"));
    EXPECT_EQ(a.peer->recv_exact(5, 5000ms), "more\n");
    EXPECT_TRUE(s.proc->running()) << s.proc->err();
}

// At a terminal in line mode the key test sees a line only once Enter is
// pressed, so the console-port client keeps receiving while a line is being
// typed.  (The Windows console's key test sees the first key, and the line
// read then holds the loop until Enter: the Linux build of that line cannot
// show this, ConsoleTest shows it on the Windows build, and only the line
// sent at Enter is common to both.)  A Linux terminal: the Linux builds only.
class TerminalTest : public KeyboardTest
{
};

TEST_P(TerminalTest, TerminalSendsALineAtEnter)
{
    // script(1) runs the command, given as one word, at a terminal of its own.
    std::string command;
    for (const std::string &word : p.command({"c", "127.0.0.1", port_for_client()}))
        command += (command.empty() ? "" : " ") + word;
    ASSERT_NO_FATAL_FAILURE(start_connected(Process::spawn({"/usr/bin/script", "-qfec", command})));
    // The terminal echoes what is typed; the client prints what arrives.
    ASSERT_TRUE(client->write_stdin("half a li"));
    if (!p.does->keys_hold_the_loop) {
        ASSERT_TRUE(peer->send_all("incoming while typing\n"));
        EXPECT_TRUE(client->expect_line(Stream::out, "incoming while typing", 5000ms))
            << client->out();
    }
    EXPECT_TRUE(peer->quiet_for(200ms)) << "a line went before Enter";
    ASSERT_TRUE(client->write_stdin("ne\n"));
    EXPECT_EQ(peer->recv_exact(12, 5000ms), "half a line\n");
}

// The Windows console's key test sees the first key, and the line read then
// holds the loop until Enter: nothing is received or printed while a line is
// typed.  The Windows build on its console only: the Linux build's key test
// looks at a pipe, where a line is there whole or not at all.
class ConsoleTest : public KeyboardTest
{
};

TEST_P(ConsoleTest, TypingHoldsTheLoopUntilEnter)
{
    ASSERT_NO_FATAL_FAILURE(start_connected());
    ASSERT_NO_FATAL_FAILURE(expect_typing_reaches());
    ASSERT_TRUE(client->write_stdin("half a li"));
    // Nothing shows that a poll has seen the keys: give it several.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(peer->send_all("incoming while typing\n"));
    EXPECT_FALSE(client->expect_line(Stream::out, "incoming while typing", 500ms))
        << "received while a line was being typed";
    ASSERT_TRUE(client->write_stdin("ne\n"));
    EXPECT_EQ(peer->recv_exact(12, typed_wait(p)), "half a line\n");
    EXPECT_TRUE(client->expect_line(Stream::out, "^incoming while typing$")) << client->out();
}

INSTANTIATE_TEST_SUITE_P(Programs, KeyboardTest,
                         ::testing::ValuesIn(programs_where(polls_keyboard)), ProgramName());
CHAT_MARK_SUITE(console, KeyboardTest);
INSTANTIATE_TEST_SUITE_P(Programs, KeyboardReconnectTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return polls_keyboard(p) && reconnects(p);
                         })),
                         ProgramName());
CHAT_MARK_SUITE(console, KeyboardReconnectTest);
// Not chat-win-0.exe: under Wine a send on a listening socket blocks for
// ever (Winsock fails it at once, WSAENOTCONN), so Wine's stage-0 server
// stops relaying at the first typed line.  The program is right for
// Winsock; its Linux build shows the line lost.
INSTANTIATE_TEST_SUITE_P(Programs, ServerKeyboardTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return polls_keyboard(p) &&
                                    !(server_reads_keyboard(p) && under_wine(p));
                         })),
                         ProgramName());
CHAT_MARK_SUITE(console, ServerKeyboardTest);
// No rows where the build has no Wine.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConsoleTest);
INSTANTIATE_TEST_SUITE_P(Programs, ConsoleTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.does->keys_hold_the_loop && under_wine(p);
                         })),
                         ProgramName());
CHAT_MARK_SUITE(console, ConsoleTest);
INSTANTIATE_TEST_SUITE_P(Programs, TerminalTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return polls_keyboard(p) && typing_reaches(p);
                         })),
                         ProgramName());

} // namespace
} // namespace harness
