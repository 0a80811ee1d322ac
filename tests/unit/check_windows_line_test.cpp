// A program of the Windows line gets the Windows report form from the same
// macros, also when built for Linux.
#define CHAT_WINDOWS_LINE
#include "check.h"

#include <signal.h>
#include <string>

#include <gtest/gtest.h>

#include "child.h"

namespace
{

void guard(int fd)
{
    // A descriptor of 300 fails this and 255 is the highest that passes.
    CHECK(fd < 256);
}
// Must stay two lines below its CHECK, as the report is expected to name that line.
const int guard_line = __LINE__ - 2;

void guard_outside(int rv)
{
    CHECK_EXIT(0 == rv && "WSAStartup");
}
const int guard_outside_line = __LINE__ - 2;

std::string windows_report(const char *text, int line)
{
    // Unlike the Linux form, this one names neither program nor function, and puts file and line
    // after the condition's text.
    return std::string("Assertion failed: ") + text + ", file " + __FILE__ + ", line " +
           std::to_string(line) + "\n";
}

} // namespace

TEST(CheckWindowsLineTest, LogicCheckReportsAndAborts)
{
    auto r = harness::run_in_child([] { guard(300); });
    EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe();
    EXPECT_EQ(r.err, windows_report("fd < 256", guard_line));
}

TEST(CheckWindowsLineTest, OutsideCheckReportsAndExitsWithStatus1)
{
    // Any nonzero rv makes 0 == rv false, whatever the literal after it.
    auto r = harness::run_in_child([] { guard_outside(10091); });
    EXPECT_TRUE(r.status.exited) << r.status.describe();
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err, windows_report("0 == rv && \"WSAStartup\"", guard_outside_line));
}
