// The two kinds of check, in the Linux report form with bare function names.
// Built with NDEBUG: the checks must not depend on assert.
#include "check.h"

#include <errno.h>
#include <signal.h>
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
