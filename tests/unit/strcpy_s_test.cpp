/*
 * Checks the copy's result, its zero fill, its cut at the given size and that it writes nothing
 * outside the buffer, each time on a freshly patterned destination.
 */
#include "strcpy_s.h"

#include <string.h>
#include <string>

#include <gtest/gtest.h>

namespace
{

// An 80-byte destination between guard bytes, prefilled with a pattern so
// that zero fill and overruns both show.
struct Dest {
    unsigned char before[8];
    char buf[80];
    unsigned char after[8];
    // Covers the guards and buf alike, so a zero found in buf later was written by the copy.
    Dest() { memset(this, 0xAA, sizeof *this); }
    bool guards_intact() const
    {
        for (int i = 0; i < 8; i++)
            if (before[i] != 0xAA || after[i] != 0xAA)
                return false;
        return true;
    }
};

} // namespace

TEST(StrcpySTest, ShortTextIsCopiedAndRestZeroFilled)
{
    Dest d;
    EXPECT_EQ(strcpy_s(d.buf, sizeof d.buf, "abc"), d.buf);
    EXPECT_EQ(std::string(d.buf, 3), "abc");
    // Starts at the terminator, index 3, and runs to byte 79.
    for (size_t i = 3; i < sizeof d.buf; i++)
        ASSERT_EQ(d.buf[i], '\0') << "byte " << i;
    EXPECT_TRUE(d.guards_intact());
}

TEST(StrcpySTest, LongTextsKeepTheirFirst79Characters)
{
    struct {
        size_t length;
        // One of the 80 bytes goes to the terminator: 79 characters just fit, while 80 and 300 are
        // both cut to 79.
        size_t kept;
    } cases[] = {{0, 0}, {78, 78}, {79, 79}, {80, 79}, {81, 79}, {300, 79}};
    for (const auto &c : cases) {
        std::string src;
        for (size_t i = 0; i < c.length; i++)
            src += char('a' + i % 26);
        Dest d;
        strcpy_s(d.buf, sizeof d.buf, src.c_str());
        EXPECT_EQ(std::string(d.buf), src.substr(0, c.kept)) << "length " << c.length;
        EXPECT_EQ(d.buf[79], '\0') << "length " << c.length;
        EXPECT_TRUE(d.guards_intact()) << "length " << c.length;
    }
}

TEST(StrcpySTest, SizeOneGivesEmptyText)
{
    Dest d;
    // The size passed, not the array's real 80 bytes, is the bound: the terminator takes the
    // single byte and buf[1] keeps its pattern.
    strcpy_s(d.buf, 1, "abc");
    EXPECT_EQ(d.buf[0], '\0');
    EXPECT_EQ((unsigned char)d.buf[1], 0xAA);
}
