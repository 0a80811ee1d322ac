// The command line: usage text, the mode word, missing values.
#include "common.h"

namespace harness
{
namespace
{

class CliTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();

    std::unique_ptr<Process> run(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {p.path()};
        argv.insert(argv.end(), args.begin(), args.end());
        return Process::spawn(argv);
    }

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

std::string usage_text(const Program &p)
{
    std::string n = p.name;
    return "usage server: " + n + " s port [hostname]\n" + "usage client: " + n +
           " c hostname port\n" + "example server IPv4: ./" + n + " s 60000\n" +
           "example client IPv4: ./" + n + " c 127.0.0.1 60000\n" + "example server IPv6: ./" + n +
           " s 60000 ::1\n" + "example client IPv6: ./" + n + " c ::1 60000\n";
}

TEST_P(CliTest, TooFewArgumentsPrintUsageWithTheBareName)
{
    // Started through its full path: the usage names it without directories.
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"s"}, {"c"}, {"x"}}) {
        SCOPED_TRACE(args.empty() ? "no arguments" : "only " + args[0]);
        auto proc = run(args);
        expect_orderly_stop(*proc);
        EXPECT_EQ(proc->err(), usage_text(p));
        EXPECT_EQ(proc->out(), "");
    }
}

TEST_P(CliTest, UnknownModeWordIsRejected)
{
    for (std::string mode : {"x", "", "S", "-s", " c", "1"}) {
        SCOPED_TRACE("mode word '" + mode + "'");
        auto proc = run({mode, "60000", "127.0.0.1"});
        expect_orderly_stop(*proc);
        EXPECT_EQ(proc->err(),
                  "EE " + std::string(p.texts->main) + ": unexpected argument " + mode + "\n");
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
    expect_orderly_stop(*proc);
    EXPECT_TRUE(proc->expect_line(
        Stream::err, check_report(p, p.texts->client_open, p.texts->client_port_check)))
        << proc->err();
    EXPECT_EQ(proc->out(), "") << "no line before the check";
}

TEST_P(CliTest, UnknownServiceEndsWithTheResolverError)
{
    struct Case {
        std::vector<std::string> args;
        const char *function;
    } cases[] = {
        {{"s", "no-such-service"}, p.texts->server_open},
        {{"c", "127.0.0.1", "no-such-service"}, p.texts->client_attempt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto proc = run(c.args);
        expect_orderly_stop(*proc);
        EXPECT_TRUE(proc->expect_line(Stream::err, "^EE " + literal(c.function) +
                                                       " getaddrinfo: Servname not supported"))
            << proc->err();
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, CliTest, ::testing::ValuesIn(programs()), ProgramName());

} // namespace
} // namespace harness
