// Typed and piped input as a client sends it: every byte, whatever it holds,
// taken as it comes, so that a line not yet ended holds nothing up; and a
// server whose standard input is at its end from the start, as a service's
// is.  Every line, the Linux builds: a Windows console has no key that
// types a NUL byte, and keeps a line until Enter (the typed rows of the
// Windows build are in keyboard_test.cpp and client_test.cpp).
#include "client_fixture.h"

#include <thread>

namespace harness
{
namespace
{

// A process that waits costs no CPU to speak of: a poll every 40 ms.  A loop
// that spins on an input at its end costs a second a second.
void expect_idle(pid_t pid)
{
    long before = cpu_ticks(pid);
    std::this_thread::sleep_for(1000ms);
    EXPECT_LT(cpu_ticks(pid) - before, 20) << "the program spins";
}

class TypedInputTest : public ClientFixture
{
  protected:
    // The server's end is seen at once: a client that does not reconnect
    // ends, one that does warns of it and pauses, or tries again at once.
    void expect_loss_noticed()
    {
        if (!reconnects(p)) {
            auto st = client->wait_exit(5000ms);
            ASSERT_TRUE(st) << "the lost server went unnoticed";
            EXPECT_TRUE(st->exited && st->code == 1) << st->describe();
        } else if (p.does->after_loss == AfterLoss::tries_at_once) {
            EXPECT_TRUE(next_try()) << "the lost server went unnoticed";
        } else {
            EXPECT_TRUE(client->expect_line(Stream::err, "^WW " + literal(p.texts->client_handle) +
                                                             ": connect fail .* rv 0: "))
                << client->err();
        }
    }
};

TEST_P(TypedInputTest, EveryByteArrivesUnchanged)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connect());
    const std::string lines("ab\0cd\nxy\0\nend\n", 14);
    ASSERT_TRUE(client->write_stdin(lines));
    EXPECT_EQ(peer->recv_exact(lines.size(), first_typed_wait(p)), lines);
    // A file of every byte value, in pieces of one read per poll.
    std::string file = binary(64 * 1024, 5);
    ASSERT_TRUE(client->write_stdin(file));
    EXPECT_TRUE(peer->recv_exact(file.size(), 20000ms) == file) << "the file came out changed";
    EXPECT_TRUE(client->running()) << client->err();
}

// A line that has no end yet goes as it is; received chat is still shown,
// the end of the server still seen, and the silent input costs nothing.
TEST_P(TypedInputTest, HeldPartialLineHoldsNothingUp)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(client->write_stdin("abc"));
    EXPECT_EQ(peer->recv_exact(3, first_typed_wait(p)), "abc");
    ASSERT_TRUE(peer->send_all("while a line is held\n"));
    EXPECT_TRUE(client->expect_line(Stream::out, "^while a line is held$")) << client->out();
    expect_idle(client->pid());
    peer->close();
    expect_loss_noticed();
}

// At a terminal, Ctrl-D after some characters hands them over without a
// newline; they go, and the client goes on receiving.
TEST_P(TypedInputTest, PartialLineEndedByCtrlDAtATerminalIsSent)
{
    // script(1) runs the command, given as one word, at a terminal of its own.
    server = Listener::open(Family::v4, free_port());
    ASSERT_TRUE(server) << last_error();
    std::string command;
    for (const std::string &word : p.command({"c", "127.0.0.1", port()}))
        command += (command.empty() ? "" : " ") + word;
    client = Process::spawn({"/usr/bin/script", "-qfec", command});
    peer = server->accept(5000ms);
    ASSERT_TRUE(peer) << client->out() << client->err();
    // The terminal ends its lines in "\r\n": no line is matched to its end.
    if (p.texts->client_connect != nullptr) {
        ASSERT_TRUE(client->expect_line(Stream::out, "connect success to ")) << client->out();
    }
    ASSERT_TRUE(client->write_stdin("partial\x04"));
    EXPECT_EQ(peer->recv_exact(7, 5000ms), "partial");
    ASSERT_TRUE(peer->send_all("after the partial line\n"));
    // The terminal echoes what is typed, on the line the chat then ends.
    EXPECT_TRUE(client->expect_line(Stream::out, "after the partial line", 5000ms))
        << client->out();
    ASSERT_TRUE(client->write_stdin("more\n"));
    EXPECT_EQ(peer->recv_exact(5, 5000ms), "more\n");
}

// Started with standard input at its end, a server relays, and does not
// spin on the ended input (at stage 0 of the polled lines it reads it).
class InputAtItsEndTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
};

TEST_P(InputAtItsEndTest, ServerRelays)
{
    int port = free_port();
    std::vector<std::string> args = {"s", std::to_string(port)};
    if (p.does->server_needs_host)
        args.push_back("127.0.0.1");
    Server s;
    s.port = port;
    s.proc = launch_in_shell(p, "exec \"$@\" </dev/null", args);
    ASSERT_TRUE(s.proc->expect_line(Stream::out, literal(p.texts->server_open) + ": listen on "))
        << s.proc->err();
    Member a = join(s, p), b = join(s, p);
    ASSERT_TRUE(a.peer && b.peer);
    expect_idle(s.proc->pid());
    ASSERT_TRUE(a.peer->send_all("relayed\n"));
    EXPECT_EQ(b.peer->recv_exact(8, 5000ms), "relayed\n");
    EXPECT_TRUE(s.proc->running()) << s.proc->err();
}

bool linux_build(const Program &p)
{
    return !under_wine(p);
}

INSTANTIATE_TEST_SUITE_P(Programs, TypedInputTest, ::testing::ValuesIn(programs_where(linux_build)),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, InputAtItsEndTest,
                         ::testing::ValuesIn(programs_where(linux_build)), ProgramName());

} // namespace
} // namespace harness
