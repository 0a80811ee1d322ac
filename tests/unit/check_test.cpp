// The two kinds of check, in the Linux report form with bare function names.
// Built with NDEBUG: the checks must not depend on assert.
#include "check.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <string>

#include <gtest/gtest.h>

#include "child.h"

using harness::run_in_child;

namespace
{

void guard_logic(int answer)
{
    CHECK(answer == 42);
}
const int guard_logic_line = __LINE__ - 2;

void guard_outside(const char *port)
{
    CHECK_EXIT(port != NULL && "port");
}
const int guard_outside_line = __LINE__ - 2;

std::string linux_report(int line, const char *function, const char *text)
{
    return std::string(program_invocation_short_name) + ": " + __FILE__ + ":" +
           std::to_string(line) + ": " + function + ": Assertion `" + text + "' failed.\n";
}

} // namespace

TEST(CheckTest, PassingChecksDoNothing)
{
    auto r = run_in_child([] {
        guard_logic(42);
        guard_outside("60000");
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
}

TEST(CheckTest, ConditionIsEvaluatedOnce)
{
    int n = 0;
    CHECK(++n == 1);
    CHECK_EXIT(++n == 2);
    EXPECT_EQ(n, 2);
}

TEST(CheckTest, LogicCheckReportsAndAborts)
{
    auto r = run_in_child([] { guard_logic(41); });
    EXPECT_FALSE(r.status.exited) << r.status.describe();
    EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe();
    EXPECT_EQ(r.err, linux_report(guard_logic_line, "guard_logic", "answer == 42"));
    EXPECT_EQ(r.out, "");
}

TEST(CheckTest, OutsideCheckReportsAndExitsWithStatus1)
{
    auto r = run_in_child([] { guard_outside(NULL); });
    EXPECT_TRUE(r.status.exited) << r.status.describe();
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, linux_report(guard_outside_line, "guard_outside", "port != NULL && \"port\""));
}

TEST(CheckTest, OutsideCheckRunsExitHandlers)
{
    // Stages with heap objects destroy them at every normal exit, the
    // status-1 ends of these checks included.
    auto r = run_in_child([] {
        atexit([] { fputs("cleaned up\n", stdout); });
        guard_outside(NULL);
    });
    EXPECT_EQ(r.status.code, 1) << r.status.describe();
    EXPECT_EQ(r.out, "cleaned up\n");
}

TEST(CheckTest, LogicCheckSkipsExitHandlers)
{
    auto r = run_in_child([] {
        atexit([] { fputs("cleaned up\n", stdout); });
        guard_logic(0);
    });
    EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe();
    EXPECT_EQ(r.out, "");
}

TEST(CheckTest, ReportLeavesBufferedOutputBehindTheReportItself)
{
    // Output written before the failure is not lost on the orderly end.
    auto r = run_in_child([] {
        fputs("II before\n", stdout);
        guard_outside(NULL);
    });
    EXPECT_EQ(r.out, "II before\n");
}

// The port the resolver makes of a port text, -1 where it reads none (a
// service name, which the services file may know; a number it refuses).
static int resolver_port(const char *port)
{
    struct addrinfo hints, *res;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo("127.0.0.1", port, &hints, &res) != 0)
        return -1;
    int n = ntohs(((struct sockaddr_in *)res->ai_addr)->sin_port);
    freeaddrinfo(res);
    return n;
}

// The port checks read a port text as the resolver does: digits after blanks
// and a sign, or nothing at all, are a number; anything else is a service
// name, left to the resolver.  A client's port is refused out of 0-65535 (the
// resolver would wrap it around to another port), a server's at 0 too (the
// system would choose one), each with the function that took it.
TEST(CheckTest, PortChecksReadThePortAsTheResolverDoes)
{
    struct Case {
        const char *port;
        int resolver_port; // what the resolver would use
        bool client_refused, server_refused;
    } cases[] = {
        {"60000", 60000, false, false},
        {"65535", 65535, false, false},
        {"1", 1, false, false},
        {"007", 7, false, false},
        {" +42", 42, false, false},
        {"65536", 0, true, true},
        {"00000000000000000000065536", 0, true, true},
        {"+70000", 4464, true, true},
        {"-4294967295", 1, true, true},
        {"-1", -1, true, true},
        {"184467440737095516170", -1, true, true},
        {"0", 0, false, true},
        {"-0", 0, false, true},
        {"", 0, false, true},
        {"000", 0, false, true},
        {" \t+0", 0, false, true},
        {"http", -1, false, false},
        {" ", -1, false, false},
        {"-", -1, false, false},
        {"0x10", -1, false, false},
        {"1 ", -1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("port '") + c.port + "'");
        EXPECT_EQ(resolver_port(c.port), c.resolver_port);
        const std::string refusal = std::string("EE take: port out of range ") + c.port + "\n";
        auto client = run_in_child([&] { check_port(c.port, "take"); });
        EXPECT_EQ(client.status.code, c.client_refused ? 1 : 0) << client.status.describe();
        EXPECT_EQ(client.err, c.client_refused ? refusal : "");
        auto server = run_in_child([&] { check_server_port(c.port, "take"); });
        EXPECT_EQ(server.status.code, c.server_refused ? 1 : 0) << server.status.describe();
        EXPECT_EQ(server.err, c.server_refused ? refusal : "");
    }
}
