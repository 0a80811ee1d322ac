// The report form of the object stages: functions named by their full
// signatures, as the diagnostic lines of those stages name them.
#define CHECK_SIGNATURE
#include "check.h"

#include <errno.h>
#include <signal.h>
#include <string>

#include <gtest/gtest.h>

#include "child.h"

using harness::run_in_child;

namespace
{

struct CONN {
    static CONN *factory(int free_slots)
    {
        // The literal is a non-null pointer, so it never changes the result and only adds its
        // words to the report: free_slots 0 gives 0 > 0, which fails.
        CHECK(free_slots > 0 && "conn array full");
        return nullptr;
    }
    // Counts back to the CHECK, whose line the report names; adding or removing a line between the
    // two breaks the expected text.
    static const int factory_line = __LINE__ - 3;

    void open(const char *port_, const char *hostname_)
    {
        CHECK_EXIT(port_ != nullptr);
        (void)hostname_;
    }
    static const int open_line = __LINE__ - 3;
};

} // namespace

TEST(CheckFormTest, SignatureFormNamesStaticMember)
{
    auto r = run_in_child([] { CONN::factory(0); });
    EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe();
    // The whole report is compared, so the signature must be spelled as GCC spells it, `static`
    // and `{anonymous}` included.
    EXPECT_EQ(r.err, std::string(program_invocation_short_name) + ": " + __FILE__ + ":" +
                         std::to_string(CONN::factory_line) +
                         ": static {anonymous}::CONN* {anonymous}::CONN::factory(int): "
                         "Assertion `free_slots > 0 && \"conn array full\"' failed.\n");
}

TEST(CheckFormTest, SignatureFormNamesMemberWithParameterTypes)
{
    // The object is made inside the child, since the failed check ends that process.
    auto r = run_in_child([] {
        CONN c;
        c.open(nullptr, "localhost");
    });
    EXPECT_EQ(r.status.code, 1) << r.status.describe();
    EXPECT_EQ(r.err, std::string(program_invocation_short_name) + ": " + __FILE__ + ":" +
                         std::to_string(CONN::open_line) +
                         ": void {anonymous}::CONN::open(const char*, const char*): "
                         "Assertion `port_ != nullptr' failed.\n");
}
