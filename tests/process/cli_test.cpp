// The command line: usage text, the mode word, missing values.
#include "common.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace harness
{
namespace
{

class CliTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();

    std::unique_ptr<Process> run(const std::vector<std::string> &args) { return launch(p, args); }

    // The whole run of a program that must stop at once: status 1 by exit,
    // never by a signal.
    void expect_orderly_stop(Process &proc)
    {
        auto st = proc.wait_exit(5000ms);
        ASSERT_TRUE(st) << "still running";
        EXPECT_TRUE(st->exited) << st->describe() << "\nstderr:\n" << proc.err();
        EXPECT_EQ(st->code, 1);
    }
};

// The usage text in p's runtime's form, naming the program n.
std::string usage_text(const Program &p, const std::string &n)
{
    std::vector<std::string> lines = {"usage server: " + n + " s port [hostname]",
                                      "usage client: " + n + " c hostname port",
                                      "example server IPv4: ./" + n + " s 60000",
                                      "example client IPv4: ./" + n + " c 127.0.0.1 60000",
                                      "example server IPv6: ./" + n + " s 60000 ::1",
                                      "example client IPv6: ./" + n + " c ::1 60000"};
    if (p.does->runtime == Runtime::windows)
        lines = {"usage server: " + n + " s port hostname",
                 "usage client: " + n + " c hostname port",
                 "example server IPv4: " + n + " s 60000 127.0.0.1",
                 "example client IPv4: " + n + " c 127.0.0.1 60000",
                 "example server IPv6: " + n + " s 60000 ::1",
                 "example client IPv6: " + n + " c ::1 60000"};
    std::string text;
    for (const std::string &line : lines)
        text += line + p.err_newline();
    return text;
}

TEST_P(CliTest, TooFewArgumentsPrintUsageWithTheBareName)
{
    // Started through its full path: the usage names it without directories
    // (under Wine the path it sees is a Windows one, with a drive and
    // backslashes, and the name keeps its ".exe").
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"s"}, {"c"}, {"x"}}) {
        SCOPED_TRACE(args.empty() ? "no arguments" : "only " + args[0]);
        auto proc = run(args);
        ASSERT_NO_FATAL_FAILURE(expect_orderly_stop(*proc));
        EXPECT_EQ(proc->err(), usage_text(p, p.name));
        EXPECT_EQ(proc->out(), "");
    }
}

// A directory of links to a program under other names, removed at the end.
class Links
{
  public:
    Links()
    {
        char tmpl[] = "/tmp/chat-test-links.XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            dir_ = tmpl;
    }
    ~Links()
    {
        for (const std::string &path : made_)
            unlink(path.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }
    // The path of a new link named name to target; "" on failure.
    std::string make(const std::string &name, const std::string &target)
    {
        std::string path = dir_ + "/" + name;
        if (dir_.empty() || symlink(target.c_str(), path.c_str()) != 0)
            return "";
        made_.push_back(path);
        return path;
    }

  private:
    std::string dir_;
    std::vector<std::string> made_;
};

// The Windows runtime's basename keeps an extension and also splits at
// backslashes: the Windows build meets such names under Wine, the Linux build
// through links with those names.
class WindowsNameTest : public CliTest
{
};

TEST_P(WindowsNameTest, UsageKeepsTheExtensionAndSplitsAtBackslashes)
{
    struct Case {
        std::string link;     // the file name it is started through
        std::string expected; // the name its usage shows
    } cases[] = {
        {p.name + std::string(".exe"), p.name + std::string(".exe")},
        {"bin\\" + std::string(p.name) + ".exe", p.name + std::string(".exe")},
    };
    Links links;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link);
        std::string path = links.make(c.link, p.path());
        ASSERT_FALSE(path.empty()) << "cannot link " << c.link;
        auto proc = Process::spawn({path});
        ASSERT_NO_FATAL_FAILURE(expect_orderly_stop(*proc));
        EXPECT_EQ(proc->err(), usage_text(p, c.expected));
    }
}

TEST_P(CliTest, UnknownModeWordIsRejected)
{
    for (std::string mode : {"x", "", "S", "-s", " c", "1"}) {
        SCOPED_TRACE("mode word '" + mode + "'");
        auto proc = run({mode, "60000", "127.0.0.1"});
        ASSERT_NO_FATAL_FAILURE(expect_orderly_stop(*proc));
        EXPECT_EQ(proc->err(), "EE " + std::string(p.texts->main) + ": unexpected argument " +
                                   mode + p.err_newline());
        EXPECT_EQ(proc->out(), "");
    }
}

TEST_P(CliTest, OnlyTheFirstCharacterOfTheModeWordCounts)
{
    for (std::string mode : {"s", "server", "sxyz"}) {
        SCOPED_TRACE(mode);
        int port = free_port();
        auto proc = run({mode, std::to_string(port), "127.0.0.1", "ignored", "too"});
        EXPECT_TRUE(proc->expect_line(Stream::out, "^II " + literal(p.texts->server_open) +
                                                       ": port=" + std::to_string(port) +
                                                       " hostname=127\\.0\\.0\\.1$"));
        EXPECT_TRUE(proc->expect_line(Stream::out, ": listen on socket [0-9]+$"));
        EXPECT_TRUE(Peer::connect(Family::v4, port)) << "not listening";
    }
    for (std::string mode : {"c", "client", "cat"}) {
        SCOPED_TRACE(mode);
        auto server = Listener::open(Family::v4, free_port());
        ASSERT_TRUE(server);
        auto proc = run({mode, "127.0.0.1", std::to_string(server->port())});
        EXPECT_TRUE(proc->expect_line(Stream::out, "^II " + literal(p.texts->client_open) +
                                                       ": port=" + std::to_string(server->port()) +
                                                       " hostname=127\\.0\\.0\\.1$"));
        EXPECT_TRUE(server->accept(5000ms)) << "no connect";
    }
}

TEST_P(CliTest, ClientWithoutPortEndsOnItsCheck)
{
    auto proc = run({"c", "127.0.0.1"});
    ASSERT_NO_FATAL_FAILURE(expect_orderly_stop(*proc));
    EXPECT_TRUE(proc->expect_line(
        Stream::err, check_report(p, p.texts->client_open, p.texts->client_port_check)))
        << proc->err();
    EXPECT_EQ(proc->out(), "") << "no line before the check";
}

// A server that needs a host ends on its check without one, before its
// first line.
class ServerHostTest : public CliTest
{
};

TEST_P(ServerHostTest, ServerWithoutHostEndsOnItsCheck)
{
    auto proc = run({"s", std::to_string(free_port())});
    ASSERT_NO_FATAL_FAILURE(expect_orderly_stop(*proc));
    EXPECT_TRUE(proc->expect_line(
        Stream::err, check_report(p, p.texts->server_open, p.texts->server_host_check)))
        << proc->err();
    EXPECT_EQ(proc->out(), "") << "no line before the check";
}

TEST_P(CliTest, UnknownServiceEndsWithTheResolverError)
{
    // The C library names the error, Winsock gives its code
    // (WSATYPE_NOT_FOUND).
    std::string error = p.does->unknown_service;
    std::vector<std::string> server = {"s", "no-such-service"};
    if (p.does->server_needs_host)
        server.push_back("127.0.0.1");
    struct Case {
        std::vector<std::string> args;
        const char *function;
    } cases[] = {
        {server, p.texts->server_open},
        {{"c", "127.0.0.1", "no-such-service"}, p.texts->client_attempt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto proc = run(c.args);
        ASSERT_NO_FATAL_FAILURE(expect_orderly_stop(*proc));
        EXPECT_TRUE(
            proc->expect_line(Stream::err, "^EE " + literal(c.function) + " getaddrinfo: " + error))
            << proc->err();
    }
}

// A numeric port outside 0-65535 is refused before anything is opened: the
// resolver would take it modulo 65536 (65537 is port 1, 4294967297 too, and
// so is -4294967295) and listen or connect elsewhere.  A server's port 0, in
// any of the forms the resolver reads as 0, is refused in the same words: the
// system would choose a port nobody is told of.  A client's port 0 is tried
// like any other, as is every port of the range with its leading zeros.
TEST_P(CliTest, PortOutOfRangeIsRefused)
{
    struct Case {
        const char *mode;
        std::string port;
        const char *function;
    } cases[] = {
        {"s", "65536", p.texts->server_open},      {"s", "99999", p.texts->server_open},
        {"c", "65537", p.texts->client_open},      {"c", "+70000", p.texts->client_open},
        {"c", "4294967297", p.texts->client_open}, {"s", "-4294967295", p.texts->server_open},
        {"c", "-1", p.texts->client_open},         {"s", "0", p.texts->server_open},
        {"s", "-0", p.texts->server_open},         {"s", "", p.texts->server_open},
        {"s", "+00", p.texts->server_open},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " '" + c.port + "'");
        std::vector<std::string> args = {"c", "127.0.0.1", c.port};
        if (c.mode[0] == 's')
            args = {"s", c.port, "127.0.0.1"};
        auto proc = run(args);
        EXPECT_NO_FATAL_FAILURE(expect_orderly_stop(*proc));
        EXPECT_EQ(proc->err(), "EE " + std::string(c.function) + ": port out of range " + c.port +
                                   p.err_newline());
        EXPECT_EQ(proc->count_lines(Stream::out, "connect try|listen on"), 0)
            << "opened; " << proc->out();
    }

    int port = free_port();
    auto server = run({"s", "0" + std::to_string(port), "127.0.0.1"});
    EXPECT_TRUE(server->expect_line(Stream::out, ": listen on socket [0-9]+$")) << server->err();
    EXPECT_TRUE(Peer::connect(Family::v4, port)) << "not listening on " << port;
    for (std::string client_port : {"65535", "0"}) {
        auto client = run({"c", "127.0.0.1", client_port});
        EXPECT_TRUE(client->expect_line(Stream::out, "connect try to 127\\.0\\.0\\.1 .* port " +
                                                         client_port + " "))
            << client->err();
    }
}

// The Winsock programs' two builds agree where Winsock and the system's
// resolver and sockets differ: a text longer than the field a client keeps
// it in is refused (the runtime's bounded copy would leave it empty, which
// means the local host or port 0), an empty host is this machine, and a
// server on the IPv6 wildcard takes IPv6 peers alone.
class WindowsBuildsTest : public CliTest
{
};

TEST_P(WindowsBuildsTest, TextLongerThanItsFieldIsRefused)
{
    if (p.does->long_target == LongTarget::not_kept)
        GTEST_SKIP() << "it keeps no copy of its arguments";
    struct Case {
        std::string host, port;
        const char *what;
    } cases[] = {
        {std::string(85, 'h'), "1", "hostname"},
        {"127.0.0.1", std::string(81, '0') + "1", "port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto proc = run({"c", c.host, c.port});
        ASSERT_NO_FATAL_FAILURE(expect_orderly_stop(*proc));
        EXPECT_EQ(proc->err(), "EE " + std::string(p.texts->client_open) + ": " + c.what +
                                   " longer than 79 characters" + p.err_newline());
        EXPECT_EQ(proc->count_lines(Stream::out, "connect try"), 0) << proc->out();
    }

    // 79 characters fit, and are the port.
    auto server = Listener::open(Family::v4, free_port());
    ASSERT_TRUE(server);
    std::string port = std::to_string(server->port());
    auto proc = run({"c", "127.0.0.1", std::string(79 - port.size(), '0') + port});
    EXPECT_TRUE(server->accept(5000ms * p.time_factor())) << proc->transcript();
}

// Whether this machine's own name is in /etc/hosts, so that looking it up
// asks no name server.
bool own_name_in_hosts()
{
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return false;
    std::ifstream hosts("/etc/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string word;
        words >> word; // the address
        while (words >> word)
            if (word == name)
                return true;
    }
    return false;
}

TEST_P(WindowsBuildsTest, EmptyHostIsThisMachine)
{
    if (!own_name_in_hosts())
        GTEST_SKIP() << "this machine's name is not in /etc/hosts";
    // Any address of this machine reaches the server.
    std::unique_ptr<Listener> server = Listener::open_at("0.0.0.0", free_port());
    ASSERT_TRUE(server) << last_error();

    auto proc = run({"c", "", std::to_string(server->port())});
    // Held until the client is seen running: a stage-0 client ends when its
    // connection does.
    auto peer = server->accept(10000ms * p.time_factor());
    EXPECT_TRUE(peer) << proc->transcript();
    EXPECT_TRUE(proc->running()) << proc->transcript();
}

TEST_P(WindowsBuildsTest, ServerOnTheIPv6WildcardTakesIPv6PeersAlone)
{
    Server s = start_server(p, "::");
    ASSERT_GE(s.listen_socket, 0) << s.proc->transcript();
    EXPECT_FALSE(Peer::connect(Family::v4, s.port)) << "an IPv4 peer was taken";
    EXPECT_TRUE(Peer::connect(Family::v6, s.port)) << last_error();
    EXPECT_TRUE(s.proc->expect_line(Stream::out, "new connection ::1 on socket"))
        << s.proc->transcript();
    EXPECT_EQ(s.proc->count_lines(Stream::out, "new connection"), 1) << s.proc->out();
}

INSTANTIATE_TEST_SUITE_P(Programs, CliTest, ::testing::ValuesIn(programs()), ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, WindowsBuildsTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.does->sockets == Sockets::winsock;
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, WindowsNameTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.does->runtime == Runtime::windows && !under_wine(p);
                         })),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, ServerHostTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return p.does->server_needs_host;
                         })),
                         ProgramName());

} // namespace
} // namespace harness
