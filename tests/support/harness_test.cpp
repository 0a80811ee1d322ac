// Self-tests of the harness that runs the programs and talks to them:
// children on pipes, reserved ports and loopback peers, against standard
// tools and against itself.
#include "net.h"
#include "ports.h"
#include "process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace harness;
using Clock = std::chrono::steady_clock;

namespace
{

// The clock is steady, so a change of the system time cannot distort a measurement. The cast drops
// fractions, so a lower bound such as EXPECT_GE(took, Ms(300)) holds only when the full time has
// gone by.
template <class F>
Ms time_of(F &&f)
{
    auto start = Clock::now();
    f();
    return std::chrono::duration_cast<Ms>(Clock::now() - start);
}

// The script travels as one argument, so just the shell's own quoting applies to it. The pid the
// Process holds is the shell's; a script that needs it to be the program's own must exec that
// program.
std::unique_ptr<Process> sh(const std::string &script, const SpawnOptions &opt = {})
{
    return Process::spawn({"/bin/sh", "-c", script}, opt);
}

// A test using these options must first ask Process::private_hosts_available() and skip when it
// says no.
SpawnOptions private_hosts()
{
    SpawnOptions opt;
    opt.private_hosts = true;
    return opt;
}

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The kernel lists one entry per open descriptor, named by its number. The names stay strings, and
// a directory that cannot be opened, as when the process is gone, gives an empty set.
std::set<std::string> open_fds(pid_t pid)
{
    std::set<std::string> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                fds.insert(e->d_name);
        closedir(d);
    }
    return fds;
}

// readlink does not end its result with a NUL, so the string is built from the returned length.
// Failure gives an empty string, which matches no expected prefix.
std::string fd_target(pid_t pid, int fd)
{
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    char buf[256];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

// The value of one "Name:\tvalue" line of /proc/PID/status.
std::string status_field(pid_t pid, const std::string &name)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    // rfind at position 0 tests for a prefix, and the colon makes the whole name match. For
    // "SigBlk:\t0000" and the name SigBlk, the search for the value starts at index 7, behind the
    // colon, and skips the tab to index 8.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

// ---- Process ----------------------------------------------------------------------------

TEST(Process, CatEchoesStdinBytesToStdout)
{
    auto p = Process::spawn({"/bin/cat"});
    // The length is given because the text holds a NUL: 6 bytes for the first line, then 3
    // letters, the NUL, 0xff and a newline make 12. Without it the string would end after 9 bytes.
    const std::string bytes("hello\nbin\0\xff\n", 12);
    ASSERT_TRUE(p->write_stdin(bytes));
    EXPECT_TRUE(p->expect_line(Stream::out, "^hello$"));
    // cat ends at the end of its input, so without this close wait_exit would run into its
    // deadline.
    p->close_stdin();
    auto st = p->wait_exit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), "exit 0");
    EXPECT_EQ(p->out(), bytes);
    EXPECT_EQ(p->err(), "");
}

TEST(Process, Argv0IsThePathAsGiven)
{
    auto p = Process::spawn({"/bin/../bin/sh", "-c", "cat /proc/$$/cmdline"});
    ASSERT_TRUE(p->wait_exit());
    // The kernel separates arguments with NULs. The path takes 14 bytes and its NUL one, so the 16
    // compared bytes reach to the dash of the second argument: enough to show where argv[0] ends.
    EXPECT_EQ(p->out().substr(0, 16), std::string("/bin/../bin/sh\0-c", 16)) << p->transcript();
}

TEST(Process, ExpectLineMovesCursorPastTheMatch)
{
    auto p = sh("echo alpha; echo beta; echo gamma");
    EXPECT_TRUE(p->expect_line(Stream::out, "beta"));
    // The search starts behind beta and so cannot see alpha. It must also leave the cursor where
    // it was, or the next search would miss gamma.
    EXPECT_FALSE(p->expect_line(Stream::out, "alpha", Ms(2000))) << "alpha came before beta";
    EXPECT_TRUE(p->expect_line(Stream::out, "gamma"));
    EXPECT_FALSE(p->expect_line(Stream::out, "gamma", Ms(2000))) << "a line matches only once";
}

TEST(Process, ExpectLineReturnsWholeLineThenGroups)
{
    auto p = sh("echo 'II listening on port 4321 (v6)'");
    auto m = p->expect_line(Stream::out, R"(port (\d+) \((v\d)\)(x)?)");
    ASSERT_TRUE(m);
    // Element 0 is the whole line, not just the matched "port 4321 (v6)". The optional group (x)?
    // takes no part in the match, yet keeps its place as an empty string, so group numbers stay
    // fixed.
    EXPECT_EQ(*m, (std::vector<std::string>{"II listening on port 4321 (v6)", "4321", "v6", ""}));
}

TEST(Process, ExpectLineWaitsForTheEndOfTheLine)
{
    auto p = Process::spawn({"/bin/cat"});
    ASSERT_TRUE(p->write_stdin("partial"));
    // Waiting for the 7 bytes of "partial" first proves that they have arrived. The refusals below
    // are then due to the missing newline and not to slow output.
    ASSERT_TRUE(p->wait_bytes(Stream::out, 7, Ms(5000)));
    EXPECT_FALSE(p->wait_bytes(Stream::out, 8, Ms(50)));
    EXPECT_FALSE(p->expect_line(Stream::out, "partial", Ms(100)));
    ASSERT_TRUE(p->write_stdin(" done\n"));
    auto m = p->expect_line(Stream::out, "partial");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)[0], "partial done");
}

TEST(Process, ExpectLineGivesUpAtTheDeadline)
{
    auto p = Process::spawn({"/bin/cat"});
    std::optional<std::vector<std::string>> m;
    Ms took = time_of([&] { m = p->expect_line(Stream::out, "never", Ms(300)); });
    EXPECT_FALSE(m);
    // The lower bound shows that the call did not give up early; the upper one leaves a loaded
    // machine more than a second of slack.
    EXPECT_GE(took, Ms(300));
    EXPECT_LT(took, Ms(1500));
}

TEST(Process, ExpectLineStopsWaitingWhenTheStreamEnds)
{
    auto p = sh("echo only");
    std::optional<std::vector<std::string>> m;
    Ms took = time_of([&] { m = p->expect_line(Stream::out, "never", Ms(5000)); });
    EXPECT_FALSE(m);
    // The bound lies well under the deadline of 5000, so it can be met only if the end of the
    // stream cuts the wait short.
    EXPECT_LT(took, Ms(3000));
}

TEST(Process, StdoutAndStderrAreKeptApart)
{
    auto p = sh("echo to-err >&2; echo to-out");
    EXPECT_TRUE(p->expect_line(Stream::err, "^to-err$"));
    EXPECT_TRUE(p->expect_line(Stream::out, "^to-out$"));
    ASSERT_TRUE(p->wait_exit());
    EXPECT_EQ(p->out(), "to-out\n");
    EXPECT_EQ(p->err(), "to-err\n");
}

TEST(Process, CountLinesCountsCompleteLinesOfTheWholeStream)
{
    // The doubled backslashes leave \n for printf to turn into newlines. Three lines begin with
    // WW, but the last has no newline, so the count expected below is 2.
    auto p = sh("printf 'WW one\\nII two\\nWW three\\nWW unterminated'");
    ASSERT_TRUE(p->expect_line(Stream::out, "three")); // cursor now at the end
    ASSERT_TRUE(p->wait_exit());
    EXPECT_EQ(p->count_lines(Stream::out, "^WW "), 2);
    EXPECT_EQ(p->count_lines(Stream::out, "^II two$"), 1);
    EXPECT_EQ(p->count_lines(Stream::out, "four"), 0);
    EXPECT_EQ(p->count_lines(Stream::err, "WW"), 0);
}

TEST(Process, ReportsHowTheChildEnded)
{
    struct Case {
        const char *script;
        bool exited;
        int code;
        int signal;
        const char *text;
    };
    // An exit leaves signal at 0, and a death by signal leaves code at -1, so neither can be
    // mistaken for the other.
    const Case cases[] = {
        {"exit 0", true, 0, 0, "exit 0"},
        {"exit 3", true, 3, 0, "exit 3"},
        {"kill -ABRT $$", false, -1, SIGABRT, "signal 6 (Aborted)"},
        {"kill -KILL $$", false, -1, SIGKILL, "signal 9 (Killed)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        auto st = sh(c.script)->wait_exit();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->exited, c.exited);
        EXPECT_EQ(st->code, c.code);
        EXPECT_EQ(st->signal, c.signal);
        EXPECT_EQ(st->describe(), c.text);
    }
}

TEST(Process, ExecFailureExits127)
{
    // With private hosts the program is started in a different way, so a failed exec has to look
    // the same from both: status 127, as shells use for a command not found, and the path on
    // stderr.
    for (bool hosts : {false, true}) {
        SCOPED_TRACE(hosts ? "private hosts" : "plain");
        // Moves on instead of skipping, so the plain case still counts where private hosts cannot
        // be had.
        if (hosts && !Process::private_hosts_available())
            continue;
        SpawnOptions opt;
        opt.private_hosts = hosts;
        auto p = Process::spawn({"/nonexistent/chat-program", "x"}, opt);
        auto st = p->wait_exit();
        ASSERT_TRUE(st);
        EXPECT_EQ(st->describe(), "exit 127");
        EXPECT_NE(p->err().find("/nonexistent/chat-program"), std::string::npos) << p->err();
    }
}

TEST(Process, ExtraEnvironmentReplacesAndAdds)
{
    SpawnOptions opt;
    opt.env = {"CHAT_TEST_NEW=one", "HOME=/chat-test-home"};
    // grep counts the HOME entries in the environment. If the new value were added beside the
    // inherited one, it would print 2, even though the shell's own $HOME might look right.
    auto p = sh("echo \"$CHAT_TEST_NEW $HOME\"; env | grep -c '^HOME='", opt);
    EXPECT_TRUE(p->expect_line(Stream::out, "^one /chat-test-home$"));
    EXPECT_TRUE(p->expect_line(Stream::out, "^1$")) << "HOME must be set once";
}

// The test process deliberately leaks a descriptor and ignores and blocks signals; none of
// that may reach the program under test.
TEST(Process, ChildStartsWithOnlyStdioAndDefaultSignals)
{
    int leaked = open("/dev/null", O_RDONLY); // no O_CLOEXEC on purpose
    // A number below 3 would be one of the standard descriptors, and the check of the child's
    // table could then not tell the leak from them.
    ASSERT_GE(leaked, 3);
    struct sigaction ignore = {}, old_pipe = {};
    // An ignored signal stays ignored across exec, and so does the signal mask, whereas handlers
    // are reset. These two are thus what a child could inherit.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

    // The spawn must lie between the changes above and their undoing below. The shell's exec makes
    // the held pid that of cat, whose /proc entries are read later.
    auto p = sh("exec cat");

    // The old state comes back before the next assertion, since a failed ASSERT returns at once
    // and would leave the later tests with a blocked or ignored signal.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(leaked);

    // Once cat echoes, the exec has happened and its descriptor table is final.
    ASSERT_TRUE(p->write_stdin("ping\n"));
    ASSERT_TRUE(p->expect_line(Stream::out, "^ping$"));
    EXPECT_EQ(open_fds(p->pid()), (std::set<std::string>{"0", "1", "2"}));
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(fd_target(p->pid(), fd).rfind("pipe:", 0), 0u) << "fd " << fd;
    // The field is a hexadecimal mask with signal n at bit n - 1. A SIGPIPE (13) still ignored
    // would show as 1000 at the end.
    EXPECT_EQ(status_field(p->pid(), "SigIgn"), "0000000000000000");
    EXPECT_EQ(status_field(p->pid(), "SigBlk"), "0000000000000000");
}

TEST(Process, WaitExitDeadlineLeavesTheChildRunning)
{
    auto p = Process::spawn({"/bin/cat"});
    // cat keeps waiting on its open stdin, so the deadline is sure to pass. Passing it must not
    // end the child, which the kill below then does.
    EXPECT_FALSE(p->wait_exit(Ms(100)));
    EXPECT_TRUE(p->running());
    p->kill(SIGTERM);
    auto st = p->wait_exit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), "signal 15 (Terminated)");
    EXPECT_FALSE(p->running());
}

TEST(Process, WritingToAnExitedChildFailsWithoutSigpipe)
{
    auto p = sh("exit 0");
    ASSERT_TRUE(p->wait_exit());
    // The read end went away with the child, so the write meets a broken pipe. By default SIGPIPE
    // would then end the whole test process.
    EXPECT_FALSE(p->write_stdin(std::string(100000, 'x')));
    sigset_t pending;
    sigpending(&pending);
    // A signal merely blocked during the write would still be pending here, and would strike once
    // unblocked.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, DestructorKillsAndReapsARunningChild)
{
    pid_t pid;
    {
        auto p = Process::spawn({"/bin/cat"});
        pid = p->pid();
        ASSERT_TRUE(p->running());
    }
    // Signal 0 delivers nothing and just asks whether the pid exists. A killed child not yet
    // waited for still has its pid, so ESRCH proves the reaping as well as the kill.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// A test process killed by a timeout must not leave its programs running (holding ports).
TEST(Process, ChildDiesWithTheTestProcess)
{
    int link[2];
    // The pipe carries the program's pid out of the holder. Close-on-exec keeps both ends out of
    // the sleep that the holder starts.
    ASSERT_EQ(pipe2(link, O_CLOEXEC), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto p = Process::spawn({"/bin/sleep", "30"}); // ignores its closed stdin
        pid_t pid = p->pid();
        if (write(link[1], &pid, sizeof pid) != sizeof pid)
            _exit(1);
        // SIGKILL runs no destructors, so the Process object gets no chance to kill sleep itself.
        // The pid is written beforehand, as nothing can be sent afterwards.
        raise(SIGKILL);
    }
    // With this copy of the write end closed, a holder that dies early makes the read below return
    // 0 instead of blocking forever.
    close(link[1]);
    pid_t orphan = 0;
    ASSERT_EQ(read(link[0], &orphan, sizeof orphan), ssize_t(sizeof orphan));
    close(link[0]);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    // A pidfd turns readable when the process ends; ESRCH means it is gone already.
    int pidfd = int(syscall(SYS_pidfd_open, orphan, 0));
    if (pidfd < 0) {
        EXPECT_EQ(errno, ESRCH);
        return;
    }
    // sleep was the holder's child, not this process's, so waitpid cannot watch it.
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = poll(&p, 1, 2000) == 1;
    EXPECT_TRUE(ended) << "sleep " << orphan << " outlived the test process";
    if (!ended)
        syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); // ours; the pidfd pins it
    close(pidfd);
}

TEST(Process, GrandchildHoldingThePipesDoesNotHangTheHarness)
{
    // The background sleep inherits the shell's stdout and stderr, so neither pipe reaches its end
    // for 30 seconds although the shell exits at once.
    auto p = sh("sleep 30 & echo $!");
    auto m = p->expect_line(Stream::out, R"(^(\d+)$)");
    ASSERT_TRUE(m);
    const pid_t sleeper = std::stoi((*m)[1]);
    std::optional<ExitStatus> st;
    Ms took = time_of([&] {
        st = p->wait_exit(Ms(5000));
        // Destruction is timed along with the wait, since it too could block on reading the pipes
        // to their end.
        p.reset();
    });
    // Done before the assertions, so that a failed one cannot leave sleep running.
    kill(sleeper, SIGKILL); // this test started it, through the shell
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), "exit 0");
    EXPECT_LT(took, Ms(3000));
}

TEST(Process, PrivateHostsMapsLoopbackToLocalhostForTheProgramItself)
{
    if (!Process::private_hosts_available())
        GTEST_SKIP() << "needs root, unshare and mount";
    const std::string hosts_before = read_file("/etc/hosts");
    // The shell prints its pid and keeps it through exec. A match with p->pid() shows that the
    // harness's signals and waits reach the program and not a wrapper around it.
    auto p = sh("echo $$; exec getent hosts ::1 127.0.0.1", private_hosts());
    EXPECT_TRUE(p->expect_line(Stream::out, "^" + std::to_string(p->pid()) + "$"))
        << "the harness must hold the program's own pid\n"
        << p->transcript();
    // The lines must be expected in the order getent was given the addresses, because a match
    // moves the cursor past it.
    EXPECT_TRUE(p->expect_line(Stream::out, R"(^::1\s+localhost$)")) << p->transcript();
    EXPECT_TRUE(p->expect_line(Stream::out, R"(^127\.0\.0\.1\s+localhost$)")) << p->transcript();
    auto st = p->wait_exit();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), "exit 0") << p->transcript();
    EXPECT_EQ(read_file("/etc/hosts"), hosts_before) << "the test's own /etc/hosts changed";
}

// ---- ports ------------------------------------------------------------------------------

TEST(Ports, FreePortsDifferLieBelowTheEphemeralRangeAndBind)
{
    int eph_low = 0, eph_high = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> eph_low >> eph_high;
    auto [low, high] = port_range();
    // The kernel takes ports for outgoing connections from the ephemeral range. A test port inside
    // it could be taken by some connection between being chosen and being bound.
    EXPECT_TRUE(high < eph_low || low > eph_high) << low << ".." << high;

    const int a = free_port(), b = free_port();
    EXPECT_NE(a, b);
    for (int port : {a, b}) {
        SCOPED_TRACE(port);
        EXPECT_GE(port, low);
        EXPECT_LE(port, high);
        auto v4 = Listener::open(Family::v4, port);
        auto v6 = Listener::open(Family::v6, port);
        // Both listeners are open on one port at the same time, which works because the v6 one
        // does not also claim the v4 side.
        EXPECT_TRUE(v4 && v6) << last_error();
    }
}

TEST(Ports, ListeningPortIsNotFree)
{
    const int port = free_port();
    EXPECT_TRUE(port_is_free(port));
    // The listener closes at the end of each round. The second round and the last check therefore
    // also show that closing frees the port.
    for (Family f : {Family::v4, Family::v6}) {
        SCOPED_TRACE(family_name(f));
        auto listener = Listener::open(f, port);
        ASSERT_TRUE(listener) << last_error();
        EXPECT_FALSE(port_is_free(port));
    }
    EXPECT_TRUE(port_is_free(port));
}

TEST(Ports, ReservationKeepsOtherProcessesOff)
{
    const int port = free_port();
    EXPECT_FALSE(try_reserve_port(port)) << "already ours";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool stolen = try_reserve_port(port);
        // Asking for the port by name has failed by now, so the child also draws up to 20 ports to
        // see whether the ordinary choice hands it out.
        for (int i = 0; i < 20 && !stolen; ++i)
            stolen = free_port() == port;
        // The result travels as the exit status, since a failed expectation in the child would not
        // reach the parent's report. _exit also skips the cleanup of objects copied by the fork.
        _exit(stolen ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child got port " << port;
}

TEST(Ports, ReservationEndsWhenTheHolderDies)
{
    int link[2];
    ASSERT_EQ(pipe(link), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int port = free_port();
        if (write(link[1], &port, sizeof port) != sizeof port)
            _exit(1);
        raise(SIGKILL); // a crash: no cleanup of any kind
    }
    close(link[1]);
    int port = 0;
    ASSERT_EQ(read(link[0], &port, sizeof port), ssize_t(sizeof port));
    close(link[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Tells the intended crash from the _exit(1) after a failed write. The holder has been reaped
    // by now, so the attempt below does not race with its end.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(try_reserve_port(port)) << port;
}

// ---- Peer and Listener ------------------------------------------------------------------

class PeerTest : public ::testing::TestWithParam<Family>
{
  protected:
    void SetUp() override
    {
        // Port 0 lets the kernel pick a free one, which the tests then read from listener->port().
        listener = Listener::open(GetParam(), 0);
        ASSERT_TRUE(listener) << last_error();
        connect_pair(client, server);
    }

    // Results come back through references because ASSERT macros need a void function. They leave
    // just this function, so a test that calls it wraps the call in ASSERT_NO_FATAL_FAILURE.
    void connect_pair(std::unique_ptr<Peer> &c, std::unique_ptr<Peer> &s, int rcvbuf = 0)
    {
        // Connecting before accepting works in one thread: the kernel completes the handshake and
        // queues the connection for the listener.
        c = Peer::connect(GetParam(), listener->port(), Ms(2000), rcvbuf);
        ASSERT_TRUE(c) << last_error();
        s = listener->accept(Ms(2000));
        ASSERT_TRUE(s) << last_error();
    }

    std::unique_ptr<Listener> listener;
    std::unique_ptr<Peer> client, server;
};

TEST_P(PeerTest, RoundTripBothWays)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ASSERT_EQ(getsockname(server->fd(), reinterpret_cast<sockaddr *>(&ss), &len), 0);
    EXPECT_EQ(ss.ss_family, GetParam() == Family::v4 ? AF_INET : AF_INET6);
    // An accepted socket shares the listener's port, while the connecting side gets one of its
    // own.
    EXPECT_EQ(server->local_port(), listener->port());
    EXPECT_NE(client->local_port(), listener->port());

    ASSERT_TRUE(client->send_all("ping\n"));
    EXPECT_EQ(server->recv_exact(5, Ms(2000)), "ping\n");
    ASSERT_TRUE(server->send_all("pong\n"));
    EXPECT_EQ(client->recv_some(Ms(2000)), "pong\n");
}

TEST_P(PeerTest, LargeTransferArrivesIntact)
{
    std::string data(4 << 20, '\0');
    // The second term shifts the sequence every 251 bytes, so it does not simply repeat after 256:
    // byte 0 is 0, but byte 256 is 1792 + 1, which is 1 modulo 256. A lost or swapped block thus
    // shows.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7 + i / 251);
    std::atomic<bool> sent{false};
    // Sending needs a thread of its own: 4 MiB may not fit in the socket buffers, and the send
    // would then wait for a reader that has not started.
    std::thread sender([&] { sent = client->send_all(data, Ms(5000)); });
    std::string got = server->recv_exact(data.size(), Ms(5000));
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(got.size(), data.size());
    // Compared as a bool, because EXPECT_EQ would print both strings of 4 MiB on failure.
    EXPECT_TRUE(got == data);
}

TEST_P(PeerTest, RecvExactReturnsWhatArrivedByTheDeadline)
{
    ASSERT_TRUE(client->send_all("abc"));
    std::string got;
    Ms took = time_of([&] { got = server->recv_exact(10, Ms(200)); });
    EXPECT_EQ(got, "abc");
    EXPECT_GE(took, Ms(200));
    // A short result has two possible causes, and at_eof() tells them apart: here the deadline
    // passed with the stream still open.
    EXPECT_FALSE(server->at_eof());
}

TEST_P(PeerTest, RecvExactStopsAtEof)
{
    ASSERT_TRUE(client->send_all("abc"));
    client->shutdown_write();
    std::string got;
    Ms took = time_of([&] { got = server->recv_exact(10, Ms(5000)); });
    EXPECT_EQ(got, "abc");
    EXPECT_LT(took, Ms(2000));
    EXPECT_TRUE(server->at_eof());
    EXPECT_EQ(server->recv_some(Ms(100)), "");
}

TEST_P(PeerTest, RecvSomeTimesOutEmpty)
{
    // The starting value shows that the empty string really comes from the call.
    std::string got = "unset";
    Ms took = time_of([&] { got = server->recv_some(Ms(100)); });
    EXPECT_EQ(got, "");
    EXPECT_GE(took, Ms(100));
    EXPECT_FALSE(server->at_eof());
}

TEST_P(PeerTest, QuietForSeesDataAndEof)
{
    EXPECT_TRUE(server->quiet_for(Ms(100)));
    ASSERT_TRUE(client->send_all("x"));
    EXPECT_FALSE(server->quiet_for(Ms(2000)));
    // Noticing data must not consume it: the byte that broke the quiet is still there to read.
    EXPECT_EQ(server->recv_some(Ms(100)), "x");
    EXPECT_TRUE(server->quiet_for(Ms(50)));
    client->close();
    EXPECT_FALSE(server->quiet_for(Ms(2000)));
}

TEST_P(PeerTest, WaitEofDiscardsDataUntilClose)
{
    EXPECT_FALSE(server->wait_eof(Ms(100)));
    // Nobody reads yet, so these bytes have to fit in the socket buffers. wait_eof must then get
    // past them to reach the end.
    ASSERT_TRUE(client->send_all(std::string(100000, 'd')));
    client->close();
    EXPECT_TRUE(server->wait_eof(Ms(2000)));
}

TEST_P(PeerTest, ShutdownWriteLeavesTheOtherDirectionOpen)
{
    client->shutdown_write();
    EXPECT_TRUE(server->wait_eof(Ms(2000)));
    ASSERT_TRUE(server->send_all("reply"));
    EXPECT_EQ(client->recv_exact(5, Ms(2000)), "reply");
}

TEST_P(PeerTest, ResetIsSeenAsConnectionReset)
{
    client->reset();
    // Waits until the reset has arrived, so that the recv below meets it and not an empty socket.
    pollfd p{server->fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char c;
    EXPECT_EQ(recv(server->fd(), &c, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);

    std::unique_ptr<Peer> c2, s2;
    // The recv above has used up the first connection's pending error, so the harness's own
    // handling of a reset needs a fresh pair.
    ASSERT_NO_FATAL_FAILURE(connect_pair(c2, s2));
    c2->reset();
    EXPECT_TRUE(s2->wait_eof(Ms(2000)));
    EXPECT_TRUE(s2->at_eof());
}

TEST_P(PeerTest, SendingToAResetPeerFailsWithoutSigpipe)
{
    client->reset();
    EXPECT_FALSE(server->quiet_for(Ms(2000))) << "the reset never arrived";
    // The first send reports the reset, the next one EPIPE, which would raise SIGPIPE.
    EXPECT_FALSE(server->send_all("x"));
    EXPECT_FALSE(server->send_all("x"));
}

TEST_P(PeerTest, SendAllGivesUpWhenThePeerDoesNotRead)
{
    std::unique_ptr<Peer> slow, fast;
    // The small receive buffer belongs to the connecting side, which never reads here. 32 MiB are
    // far more than the buffers of both ends take, so the send must stall.
    ASSERT_NO_FATAL_FAILURE(connect_pair(slow, fast, 4096));
    bool ok = true;
    Ms took = time_of([&] { ok = fast->send_all(std::string(32 << 20, 's'), Ms(300)); });
    EXPECT_FALSE(ok);
    EXPECT_GE(took, Ms(300));
    EXPECT_LT(took, Ms(2000));
}

TEST_P(PeerTest, ConnectFailsWithoutAListener)
{
    const int port = listener->port();
    // The pair made in SetUp still uses this port, but connected sockets take no new connections,
    // so the attempt is refused at once.
    listener->close();
    auto peer = Peer::connect(GetParam(), port, Ms(2000));
    EXPECT_FALSE(peer);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_NE(last_error().find("refused"), std::string::npos) << last_error();
}

TEST_P(PeerTest, ListenerIsBoundToItsFamilyOnly)
{
    // Matters most for v6, where a socket open to both families would also accept v4 connections.
    const Family other = GetParam() == Family::v4 ? Family::v6 : Family::v4;
    EXPECT_FALSE(Peer::connect(other, listener->port(), Ms(2000)));
}

TEST_P(PeerTest, AcceptGivesUpAtTheDeadline)
{
    std::unique_ptr<Peer> none;
    Ms took = time_of([&] { none = listener->accept(Ms(200)); });
    EXPECT_FALSE(none);
    EXPECT_GE(took, Ms(200));
    EXPECT_LT(took, Ms(1500));
}

TEST_P(PeerTest, ListenerOnAChosenPortExcludesASecond)
{
    const int port = free_port();
    auto first = Listener::open(GetParam(), port);
    ASSERT_TRUE(first) << last_error();
    EXPECT_EQ(first->port(), port);
    // The first listener is still held at this point; its port is what must turn the second away.
    EXPECT_FALSE(Listener::open(GetParam(), port));
}

// Runs each PeerTest once per family. The family's name ends the test's name, so it must be unique
// and fit for a test name.
INSTANTIATE_TEST_SUITE_P(Families, PeerTest, ::testing::Values(Family::v4, Family::v6),
                         [](const auto &info) { return std::string(family_name(info.param)); });

} // namespace
