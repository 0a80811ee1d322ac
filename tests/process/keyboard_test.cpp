// The polled keyboard of the lines that do not watch standard input with
// select(): lines typed, lines lost, the end of the keyboard, and a real
// terminal.  Where typing reaches the program: not under Wine.
#include "common.h"

namespace harness
{
namespace
{

class KeyboardTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
    std::unique_ptr<Listener> server;
    std::unique_ptr<Process> client;
    std::unique_ptr<Peer> peer; // the server's end of the client's connection

    std::string port() const { return std::to_string(server->port()); }

    // A client connected to a raw listener, past its success line (the
    // Windows line has none).  A wrapper is given the command as one word.
    void start_connected(const std::vector<std::string> &wrapper = {})
    {
        server = Listener::open(Family::v4, free_port());
        ASSERT_TRUE(server);
        std::vector<std::string> argv = p.command({"c", "127.0.0.1", port()});
        if (!wrapper.empty()) {
            std::string command;
            for (const std::string &word : argv)
                command += (command.empty() ? "" : " ") + word;
            argv = wrapper;
            argv.push_back(command);
        }
        client = Process::spawn(argv);
        peer = server->accept(5000ms);
        ASSERT_TRUE(peer) << client->out() << client->err();
        if (p.texts->client_connect != nullptr) {
            ASSERT_TRUE(client->expect_line(Stream::out, "connect success to "))
                << client->out() << client->err();
        }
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
    for (std::string line : {"one\n", "two words\n", "\n", "three\n"}) {
        auto typed = std::chrono::steady_clock::now();
        ASSERT_TRUE(client->write_stdin(line));
        EXPECT_EQ(peer->recv_exact(line.size(), 5000ms), line);
        // One poll every 40 ms; allow for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - typed, 1000ms) << "line: " << line;
    }
}

TEST_P(KeyboardTest, TwoLinesTypedTogetherBothGo)
{
    ASSERT_NO_FATAL_FAILURE(start_connected());
    ASSERT_TRUE(client->write_stdin("first\nsecond\n"));
    EXPECT_EQ(peer->recv_exact(13, 5000ms), "first\nsecond\n");
}

TEST_P(KeyboardTest, EndOfKeyboardInputEndsTheClient)
{
    ASSERT_NO_FATAL_FAILURE(start_connected());
    client->close_stdin();
    expect_keyboard_end(*client);
}

// From stage 1 on the client waits to connect again after a failure.
class KeyboardReconnectTest : public KeyboardTest
{
};

TEST_P(KeyboardReconnectTest, LineTypedWhileWaitingToReconnectIsLost)
{
    server = Listener::open(Family::v4, free_port());
    ASSERT_TRUE(server);
    int port_number = server->port();
    server->close(); // nothing listens yet
    client = launch(p, {"c", "127.0.0.1", std::to_string(port_number)});
    if (p.line == Line::windows) {
        // Connects are refused one after another, each still pending when
        // the poll sends: go on until several polls have run.
        ASSERT_TRUE(client->expect_line(Stream::out, "connect try"));
        ASSERT_TRUE(client->write_stdin("lost line\n"));
        auto typed = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - typed < 400ms)
            ASSERT_TRUE(client->expect_line(Stream::out, "connect try")) << "no more attempts";
    } else {
        // Waiting 5000 ms to connect again, with no socket at all.
        ASSERT_TRUE(client->expect_line(Stream::err, "^WW .*Connection refused$")) << client->err();
        ASSERT_TRUE(client->write_stdin("lost line\n"));
    }

    server = Listener::open(Family::v4, port_number);
    ASSERT_TRUE(server);
    peer = server->accept(8000ms);
    ASSERT_TRUE(peer) << "no new attempt";
    if (p.texts->client_connect != nullptr) {
        ASSERT_TRUE(client->expect_line(Stream::out, "connect success to "));
    }
    ASSERT_TRUE(client->write_stdin("after\n"));
    EXPECT_EQ(peer->recv_exact(6, 5000ms), "after\n") << "the lost line came through";
    EXPECT_TRUE(client->running());
    // Only the Linux lines warn of a refused connect.
    EXPECT_EQ(client->count_lines(Stream::err, "."), p.line == Line::windows ? 0 : 1)
        << client->err();
}

TEST_P(KeyboardTest, ServerReadsTheKeyboardOnlyAtStageZero)
{
    Server s = start_server(p);
    Member a = join(s, p), b = join(s, p);
    ASSERT_TRUE(a.peer && b.peer);
    ASSERT_TRUE(s.proc->write_stdin("typed at the server\n"));
    ASSERT_TRUE(a.peer->send_all("hello\n"));
    EXPECT_EQ(b.peer->recv_exact(6, 5000ms), "hello\n");
    EXPECT_TRUE(a.peer->quiet_for(300ms)) << "the typed line reached a peer";
    EXPECT_TRUE(b.peer->quiet_for(0ms)) << "the typed line reached a peer";

    s.proc->close_stdin();
    if (p.stage == 0) {
        // The loop reads the keyboard in both modes.
        expect_keyboard_end(*s.proc);
        return;
    }
    EXPECT_FALSE(s.proc->wait_exit(500ms)) << "a server from stage 1 on reads no keyboard";
    ASSERT_TRUE(b.peer->send_all("still relaying\n"));
    EXPECT_EQ(a.peer->recv_exact(15, 5000ms), "still relaying\n");
}

// At a terminal in line mode the key test sees a line only once Enter is
// pressed, so the console-port client keeps receiving while a line is being
// typed.  (The Windows console's key test sees the first key, and the line
// read then holds the loop until Enter: the Linux build of that line cannot
// show this, and only the line sent at Enter is common to both.)
TEST_P(KeyboardTest, TerminalSendsALineAtEnter)
{
    ASSERT_NO_FATAL_FAILURE(start_connected({"/usr/bin/script", "-qfec"}));
    // The terminal echoes what is typed; the client prints what arrives.
    ASSERT_TRUE(client->write_stdin("half a li"));
    if (p.line == Line::console_port) {
        ASSERT_TRUE(peer->send_all("incoming while typing\n"));
        EXPECT_TRUE(client->expect_line(Stream::out, "incoming while typing", 5000ms))
            << client->out();
    }
    EXPECT_TRUE(peer->quiet_for(200ms)) << "a line went before Enter";
    ASSERT_TRUE(client->write_stdin("ne\n"));
    EXPECT_EQ(peer->recv_exact(12, 5000ms), "half a line\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, KeyboardTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.line != Line::native && typing_reaches(p);
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, KeyboardReconnectTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.line != Line::native && p.stage >= 1 && typing_reaches(p);
                         })),
                         ProgramName());

} // namespace
} // namespace harness
