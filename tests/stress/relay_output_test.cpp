// What the relay's surroundings may cost it, and may not: a log that nobody
// reads (a paused pager, a FIFO held open and never read) must not stall it,
// a log whose reader has gone or whose disk is full must cost it one line,
// and a name server that never answers must cost it about a second once,
// not every new peer its wait.
#include "common.h"
#include "stress.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// A log nobody reads.  The relay's standard output (and standard error,
// where the case says so) goes to a FIFO or a terminal that the test holds
// open and does not read, while peers join and leave.  The relay must go on
// relaying; lines it cannot write are dropped and counted, and once the log
// is read again the first line that goes is preceded by one "WW" line
// with the count: what was read and what was dropped make every line the
// relay had to write.

enum class Sink { fifo, terminal };

struct LogCase {
    const char *name;
    Sink sink;
    bool with_errors; // standard error goes to the same unread log
};

const LogCase log_cases[] = {
    {"FifoBothStreams", Sink::fifo, true},         // > fifo 2>&1
    {"FifoOutputOnly", Sink::fifo, false},         // | less, warnings on the terminal
    {"TerminalBothStreams", Sink::terminal, true}, // a terminal whose reader has paused
};

void PrintTo(const LogCase &c, std::ostream *os)
{
    *os << c.name;
}

class UnreadLogTest : public ::testing::TestWithParam<std::tuple<Program, LogCase>>
{
  protected:
    const Program &p = std::get<0>(GetParam());
    const LogCase &c = std::get<1>(GetParam());
    std::string dir;
    std::string path;  // what the relay's output is opened on
    int reader = -1;   // the test's end, read only when the test says so
    pid_t sharer = -1; // a process that shares the relay's output description
    std::string log;   // everything read from the log so far

    void SetUp() override
    {
        char tmp[] = "/tmp/chat-log-XXXXXX";
        ASSERT_NE(mkdtemp(tmp), nullptr);
        dir = tmp;
        if (c.sink == Sink::fifo) {
            path = dir + "/log";
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
            // Read and write: the open does not wait for a writer.
            reader = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        } else {
            reader = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_NE(reader, -1);
            ASSERT_EQ(grantpt(reader), 0);
            ASSERT_EQ(unlockpt(reader), 0);
            path = ptsname(reader);
        }
        ASSERT_NE(reader, -1) << strerror(errno);
    }

    void TearDown() override
    {
        if (sharer > 0)
            ::kill(sharer, SIGKILL);
        if (reader != -1)
            close(reader);
        unlink((dir + "/log").c_str());
        unlink((dir + "/sharer").c_str());
        rmdir(dir.c_str());
    }

    // The shell opens the log once and leaves a sleeping process holding
    // that same description, as a shell and its other jobs hold a terminal.
    std::unique_ptr<Process> start(int port)
    {
        std::string redirect =
            c.with_errors ? "exec >'" + path + "' 2>&1; " : "exec >'" + path + "'; ";
        return launch_in_shell(p,
                               redirect + "sleep 120 & echo $! >'" + dir + "/sharer'; exec \"$@\"",
                               server_args(p, port));
    }

    // Reads what the log holds until it has been quiet for `quiet`, or until
    // a line that comes matches `until`.
    bool read_log(Ms timeout, Ms quiet, const std::string &until = "")
    {
        std::regex line(until);
        auto start = Clock::now();
        auto last = Clock::now();
        size_t from = log.size(); // the first line not yet matched
        while (since(start) < timeout) {
            struct pollfd pfd = {reader, POLLIN, 0};
            if (poll(&pfd, 1, 20) == 1 && (pfd.revents & POLLIN)) {
                char buf[65536];
                ssize_t n = read(reader, buf, sizeof buf);
                if (n > 0) {
                    log.append(buf, n);
                    last = Clock::now();
                }
            }
            if (until.empty()) {
                if (since(last) >= quiet)
                    return true;
                continue;
            }
            for (size_t end; (end = log.find('\n', from)) != std::string::npos; from = end + 1)
                if (std::regex_search(log.substr(from, end - from), line))
                    return true;
        }
        return false;
    }

    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string l; std::getline(in, l);) {
            if (!l.empty() && l.back() == '\r') // a terminal's output ends lines so
                l.pop_back();
            lines.push_back(l);
        }
        return lines;
    }

    // Whether the description the relay was started with has been left
    // blocking, for the other processes that share it.
    bool shared_output_blocking()
    {
        std::ifstream pidfile(dir + "/sharer");
        pidfile >> sharer;
        long flags = descriptor_flags(sharer, 1);
        if (flags == -1) {
            ADD_FAILURE() << "no flags for the sharing process " << sharer;
            return false;
        }
        return (flags & O_NONBLOCK) == 0;
    }
};

TEST_P(UnreadLogTest, ChatFlowsAndTheDroppedLinesAreCounted)
{
    const int port = free_port();
    auto server = start(port);
    ASSERT_TRUE(read_log(5000ms * p.time_factor(), 0ms, "listen on socket [0-9]+"))
        << log << server->transcript();

    // Nobody reads the log from here on.  A cycle writes 100 bytes or so:
    // a pipe (64 KiB) is full within a few hundred, a terminal (about
    // 20 KiB) sooner.
    const int cycles = 1500;
    for (int i = 0; i < cycles; i++) {
        auto peer = Peer::connect(Family::v4, port, 5000ms);
        ASSERT_TRUE(peer) << "cycle " << i << ": " << last_error() << "\n" << server->transcript();
    }
    auto a = Peer::connect(Family::v4, port);
    auto b = Peer::connect(Family::v4, port);
    ASSERT_TRUE(a && b) << last_error();
    std::string heard;
    for (auto start = Clock::now(); heard.empty() && since(start) < 10000ms;) {
        ASSERT_TRUE(a->send_all("ping\n"));
        heard = b->recv_some(200ms);
    }
    ASSERT_FALSE(heard.empty()) << "no chat flows with the log unread\n" << server->transcript();

    // Idle with the log still full: nothing is retried in a loop.
    long before = cpu_ticks(server->pid());
    std::this_thread::sleep_for(1000ms);
    EXPECT_LE(cpu_ticks(server->pid()) - before, 10) << "the relay spins on its full log";

    // The log is read again; the next line is preceded by the count.
    ASSERT_TRUE(read_log(10000ms, 300ms));
    auto c2 = Peer::connect(Family::v4, port);
    ASSERT_TRUE(c2);
    ASSERT_TRUE(read_log(5000ms, 0ms, "new connection .* on socket [0-9]+"))
        << "no line after the log was read again";
    ASSERT_TRUE(read_log(5000ms, 200ms));

    std::vector<std::string> lines = log_lines();
    const char notice_line[] = "^WW ([0-9]+) lines dropped: standard output was full$";
    std::regex notice(notice_line);
    std::regex own("^II (" + literal(p.texts->server_open) + ": |" +
                   literal(p.texts->server_handle) + ": )");
    long long dropped = -1;
    size_t notice_at = 0;
    int written = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        std::smatch m;
        if (std::regex_match(lines[i], m, notice)) {
            EXPECT_EQ(dropped, -1) << "a second count: " << lines[i];
            dropped = std::stoll(m[1]);
            notice_at = i;
        } else {
            EXPECT_TRUE(std::regex_search(lines[i], own)) << "not a whole line: " << lines[i];
            written++;
        }
    }
    if (c.with_errors) {
        EXPECT_EQ(notice_at + 2, lines.size())
            << "the count is not just before the first line written again";
    } else {
        // The count goes where every warning goes.
        auto m = server->expect_line(Stream::err, notice_line, 5000ms);
        ASSERT_TRUE(m) << server->transcript();
        dropped = std::stoll((*m)[1]);
    }
    ASSERT_GE(dropped, 1) << "no count of the lines dropped\n" << log.substr(0, 2000);
    // Two opening lines, a join and a leave per cycle, and a, b and c2 joined.
    EXPECT_EQ(written + dropped, 2 + 2 * cycles + 3)
        << written << " lines read, " << dropped << " counted as dropped";
    EXPECT_TRUE(shared_output_blocking()) << "the relay made its inherited output non-blocking";
    EXPECT_TRUE(server->running()) << server->transcript();
}

INSTANTIATE_TEST_SUITE_P(Programs, UnreadLogTest,
                         ::testing::Combine(::testing::ValuesIn(programs_where(linux_build)),
                                            ::testing::ValuesIn(log_cases)),
                         [](const auto &info) {
                             return ProgramName()(::testing::TestParamInfo<Program>(
                                        std::get<0>(info.param), 0)) +
                                    "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// A log gone for good: standard output (and standard error, where the case
// says so) is a pipe whose reader has ended, or /dev/full.  The relay says
// so once, on the other stream while that one takes lines, and writes there
// no more: no line counted as dropped, no write per line, no spin, and the
// chat goes on.

enum class Gone { reader, disk };
enum class Errors { kept, gone_alike }; // the test's pipe, or where the output went

struct GoneCase {
    const char *name;
    Gone gone;
    Errors errors;
};

const GoneCase gone_cases[] = {
    {"OutputReaderGone", Gone::reader, Errors::kept},      // | head -1
    {"OutputDiskFull", Gone::disk, Errors::kept},          // > /dev/full
    {"BothReadersGone", Gone::reader, Errors::gone_alike}, // 2>&1 | head -1
    {"BothDisksFull", Gone::disk, Errors::gone_alike},     // > /dev/full 2>&1
};

void PrintTo(const GoneCase &c, std::ostream *os)
{
    *os << c.name;
}

// The system's words for a stream gone: the C library's on Linux, under
// Wine the text of Windows' message for the error Wine gives.
std::string gone_reason(const Program &p, Gone gone)
{
    if (under_wine(p))
        return gone == Gone::reader ? "Pipe not connected" : "Disk full";
    return strerror(gone == Gone::reader ? EPIPE : ENOSPC);
}

// Whether the relay's write calls show what it writes to its streams: the
// Windows build's lines pass a pipe of its own, and Wine, on their way out,
// so its calls are as many with the stream gone as without.
bool writes_show(const Program &p)
{
    return !under_wine(p);
}

// What /proc/<pid>/io counts of a process's writes: bytes, and calls,
// failed ones included.
struct Writes {
    long long bytes = -1;
    long long calls = -1;
};

Writes writes_of(pid_t pid)
{
    Writes w;
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string key; io >> key;) {
        long long value;
        io >> value;
        if (key == "wchar:")
            w.bytes = value;
        else if (key == "syscw:")
            w.calls = value;
    }
    return w;
}

class GoneLogTest : public ::testing::TestWithParam<std::tuple<Program, GoneCase>>
{
  protected:
    const Program &p = std::get<0>(GetParam());
    const GoneCase &c = std::get<1>(GetParam());
    std::string dir;
    std::string fifo;
    int reader = -1; // the reader that ends, for Gone::reader

    void SetUp() override
    {
        if (c.gone == Gone::disk)
            return;
        char tmp[] = "/tmp/chat-gone-XXXXXX";
        ASSERT_NE(mkdtemp(tmp), nullptr);
        dir = tmp;
        fifo = dir + "/log";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Opened before the relay, so that the shell's open for writing
        // finds a reader and does not wait.
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_NE(reader, -1) << strerror(errno);
    }

    void TearDown() override
    {
        if (reader != -1)
            close(reader);
        if (!dir.empty()) {
            unlink(fifo.c_str());
            rmdir(dir.c_str());
        }
    }

    std::unique_ptr<Process> start(int port)
    {
        const std::string target = c.gone == Gone::disk ? "/dev/full" : fifo;
        const std::string errors = c.errors == Errors::gone_alike ? " 2>&1" : "";
        return launch_in_shell(p, "exec \"$@\" >'" + target + "'" + errors, server_args(p, port));
    }

    // The relay's first line is read from the pipe, and then the pipe's
    // only reader ends.
    bool read_listen_line_then_close()
    {
        std::string got;
        for (auto start = Clock::now(); got.find("listen on socket") == std::string::npos;) {
            if (since(start) > 5000ms * p.time_factor())
                return false;
            struct pollfd pfd = {reader, POLLIN, 0};
            if (poll(&pfd, 1, 50) == 1) {
                char buf[4096];
                ssize_t n = read(reader, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, n);
            }
        }
        close(reader);
        reader = -1;
        return true;
    }

    // In its loop: it takes a peer (with nothing to read, a relay writing
    // to /dev/full alone shows no other sign of having started).
    static bool accepts(int port, Ms within)
    {
        for (auto start = Clock::now(); since(start) < within;) {
            if (Peer::connect(Family::v4, port, 1000ms))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST_P(GoneLogTest, SaysSoOnceAndRelaysOn)
{
    const int port = free_port();
    auto server = start(port);
    const std::string said =
        "^WW standard output: " + literal(gone_reason(p, c.gone)) + ": no more lines$";
    if (c.gone == Gone::reader) {
        ASSERT_TRUE(read_listen_line_then_close()) << server->transcript();
    } else if (c.errors == Errors::kept) {
        // Its listen line was the first not written.
        ASSERT_TRUE(server->expect_line(Stream::err, said)) << server->transcript();
    }
    ASSERT_TRUE(accepts(port, 5000ms * p.time_factor())) << server->transcript();

    std::vector<pid_t> pids = processes_naming(std::to_string(port));
    ASSERT_FALSE(pids.empty());
    Usage cost = usage(pids);
    Writes before = writes_of(server->pid());

    // A burst of joins, two lines each for the gone stream.
    const int joins = 200;
    for (int i = 0; i < joins; i++)
        ASSERT_TRUE(Peer::connect(Family::v4, port, 5000ms))
            << "join " << i << ": " << last_error() << "\n"
            << server->transcript();
    auto a = Peer::connect(Family::v4, port);
    auto b = Peer::connect(Family::v4, port);
    ASSERT_TRUE(a && b) << last_error();
    std::string heard;
    int sent = 0;
    for (auto start = Clock::now(); heard.empty() && since(start) < 10000ms * p.time_factor();
         sent++) {
        ASSERT_TRUE(a->send_all("ping\n"));
        heard = b->recv_some(200ms * p.time_factor());
    }
    ASSERT_EQ(heard.substr(0, 5), "ping\n") << "no chat with the log gone\n"
                                            << server->transcript();
    EXPECT_LE(usage(pids).ticks - cost.ticks, 50 * p.time_factor())
        << "the burst of " << joins << " joins cost that many ticks";

    // Idle: nothing is tried again in a loop.
    cost = usage(pids);
    std::this_thread::sleep_for(1000ms);
    EXPECT_LE(usage(pids).ticks - cost.ticks, 10) << "the relay spins on its gone log";

    if (writes_show(p)) {
        // The chat's forwards (a write each on the native line) and the
        // warning, if it came during the burst: nothing a line.
        Writes after = writes_of(server->pid());
        EXPECT_LE(after.calls - before.calls, sent + 4)
            << "write calls over " << 2 * joins << " lines to a gone stream";
        EXPECT_LE(after.bytes - before.bytes, 5 * sent + 200)
            << "bytes written over " << 2 * joins << " lines to a gone stream";
    }
    if (c.errors == Errors::kept) {
        if (c.gone == Gone::reader) { // said at the first join
            EXPECT_TRUE(server->expect_line(Stream::err, said)) << server->transcript();
        }
        EXPECT_EQ(server->count_lines(Stream::err, said), 1) << server->err();
        EXPECT_EQ(server->count_lines(Stream::err, "dropped"), 0) << server->err();
        EXPECT_EQ(server->count_lines(Stream::err, "."), 1) << server->err();
    }
    EXPECT_TRUE(server->running()) << server->transcript();
}

// The program last: the Windows build's rows end in "_exe", as the lanes
// choose them.
INSTANTIATE_TEST_SUITE_P(
    Programs, GoneLogTest,
    ::testing::Combine(::testing::ValuesIn(programs()), ::testing::ValuesIn(gone_cases)),
    [](const auto &info) {
        return std::string(std::get<1>(info.param).name) + "_" +
               ProgramName()(::testing::TestParamInfo<Program>(std::get<0>(info.param), 0));
    });

// ---------------------------------------------------------------------------
// A name server that never answers: in a network of the test's own, a UDP
// socket on 127.0.0.1:53 that takes every query and answers none, with the
// resolver's own timing (five seconds, twice), as a machine has it.  The
// native relay looks up each peer it accepts; such a server must hold it
// about a second once, not every peer, and a dual-stack relay must find its
// IPv4 peers in the hosts file as an IPv4 relay does.

class SilentNameServerTest : public ::testing::TestWithParam<std::tuple<Program, std::string>>
{
  protected:
    const Program &p = std::get<0>(GetParam());
    // Where the relay listens: "" for every IPv4 address, "::" for both.
    const std::string &listen = std::get<1>(GetParam());
    const char *listen_host = listen.empty() ? nullptr : listen.c_str();
    int silent = -1;

    void SetUp() override
    {
        std::string why;
        if (!enter_private_network(&why))
            GTEST_SKIP() << why;
        // In place of the private network's quick resolver settings, the
        // resolver's defaults; without the file it has them anyway.
        if (access("/etc/resolv.conf", F_OK) == 0) {
            ASSERT_EQ(umount("/etc/resolv.conf"), 0) << strerror(errno);
            char conf[] = "/tmp/chat-resolv-XXXXXX";
            int fd = mkstemp(conf);
            ASSERT_NE(fd, -1);
            const char text[] = "nameserver 127.0.0.1\n";
            ASSERT_EQ(write(fd, text, sizeof text - 1), ssize_t(sizeof text - 1));
            close(fd);
            int rv = mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
            unlink(conf);
            ASSERT_EQ(rv, 0) << strerror(errno);
        }

        silent = bound_socket("127.0.0.1", 53, Transport::udp);
        ASSERT_NE(silent, -1) << last_error();
    }

    void TearDown() override
    {
        if (silent != -1)
            close(silent);
    }

    // The queries that have come since the last call; none is answered.
    int queries()
    {
        int n = 0;
        char buf[1500];
        while (recv(silent, buf, sizeof buf, 0) >= 0)
            n++;
        return n;
    }

    std::string announced(const std::string &name) const
    {
        return literal(p.texts->server_handle) + ": new connection " + literal(name) +
               " on socket [0-9]+$";
    }
};

TEST_P(SilentNameServerTest, HoldsTheRelayAboutASecondOnce)
{
    Server s = start_server(p, listen_host);
    ASSERT_GE(s.listen_socket, 0);
    Member local = join(s, p);
    ASSERT_TRUE(local.peer);
    ASSERT_EQ(queries(), 0) << "127.0.0.1 is in the hosts file";

    // Strangers no hosts file names, one after another: each is served
    // (its chat relayed) within the bound, the first one's wait included.
    std::vector<std::unique_ptr<Peer>> strangers;
    for (int i = 2; i <= 5; i++) {
        const std::string from = "127.0.0." + std::to_string(i);
        auto start = Clock::now();
        strangers.push_back(Peer::connect_from(from.c_str(), s.port));
        ASSERT_TRUE(strangers.back()) << last_error();
        const std::string text = "from " + from + "\n";
        ASSERT_TRUE(strangers.back()->send_all(text));
        EXPECT_EQ(local.peer->recv_exact(text.size(), 30000ms), text);
        EXPECT_LT(since(start), 1500ms) << from << " waited for the name server";
        EXPECT_TRUE(s.proc->expect_line(Stream::out, announced(from))) << s.proc->transcript();
        int asked = queries();
        if (i == 2)
            EXPECT_GE(asked, 1) << "the first stranger was not looked up at the silent server";
        else
            EXPECT_EQ(asked, 0) << from << " was looked up while the name server is silent";
    }
    // Meanwhile the hosts file still names the peers it knows.
    Member later = join(s, p);
    ASSERT_TRUE(later.peer);
    EXPECT_EQ(queries(), 0);
    // One warning, when the numeric names began (on its own stream, which
    // may arrive after the announcements).
    EXPECT_TRUE(s.proc->expect_line(Stream::err, "^WW getnameinfo: .+$")) << s.proc->err();
    EXPECT_EQ(s.proc->count_lines(Stream::err, "^WW getnameinfo: .+$"), 1) << s.proc->err();
    EXPECT_EQ(s.proc->count_lines(Stream::err, "."), 1) << s.proc->err();
    EXPECT_TRUE(s.proc->running()) << s.proc->transcript();
}

TEST_P(SilentNameServerTest, LocalIPv4PeersAskNoNameServer)
{
    Server s = start_server(p, listen_host);
    ASSERT_GE(s.listen_socket, 0);
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 3; i++) {
        auto start = Clock::now();
        peers.push_back(Peer::connect(Family::v4, s.port));
        ASSERT_TRUE(peers.back()) << last_error();
        // A dual-stack relay sees ::ffff:127.0.0.1, which the hosts file
        // names only as 127.0.0.1.
        EXPECT_TRUE(s.proc->expect_line(Stream::out, announced("localhost"), 5000ms))
            << s.proc->transcript();
        EXPECT_LT(since(start), 1500ms);
    }
    EXPECT_EQ(queries(), 0) << "a local peer was looked up at the name server";
    EXPECT_EQ(s.proc->err(), "");
}

const std::string listen_hosts[] = {"", "::"};

INSTANTIATE_TEST_SUITE_P(Programs, SilentNameServerTest,
                         ::testing::Combine(::testing::ValuesIn(programs_where(looks_up_names)),
                                            ::testing::ValuesIn(listen_hosts)),
                         [](const auto &info) {
                             const std::string &host = std::get<1>(info.param);
                             return ProgramName()(::testing::TestParamInfo<Program>(
                                        std::get<0>(info.param), 0)) +
                                    (host.empty() ? "_IPv4" : "_DualStack");
                         });

} // namespace
} // namespace harness
