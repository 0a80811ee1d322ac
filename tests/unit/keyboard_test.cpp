// The polled lines' keyboard read on Linux: one read of descriptor 0, every
// byte counted, and only a real end or failure is the end.
#include "keyboard.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace
{

// Descriptor 0 is the read end of a fresh pipe for the test's life; the
// test's own standard input comes back after it.
class KeyboardReadTest : public ::testing::Test
{
  protected:
    int saved = -1;
    int writer = -1;

    void SetUp() override
    {
        int fd[2];
        ASSERT_EQ(pipe(fd), 0);
        saved = dup(0);
        ASSERT_EQ(dup2(fd[0], 0), 0);
        close(fd[0]);
        writer = fd[1];
    }
    void TearDown() override
    {
        if (writer != -1)
            close(writer);
        dup2(saved, 0);
        close(saved);
    }

    void type(const std::string &bytes)
    {
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // One read into a buffer of size bytes: what it took, or "(end)".
    std::string read_once(int size)
    {
        char buf[64];
        memset(buf, 'X', sizeof buf);
        int len = -1;
        char *rv = read_keyboard(buf, size, &len);
        if (rv == NULL)
            return "(end)";
        EXPECT_EQ(rv, buf);
        EXPECT_EQ(buf[len], '\0') << "not terminated after its bytes";
        return std::string(buf, len);
    }
};

TEST_F(KeyboardReadTest, TakesWhatIsThereNulBytesAndPartialLinesIncluded)
{
    type(std::string("ab\0cd\nxy\0", 9));
    EXPECT_EQ(read_once(64), std::string("ab\0cd\nxy\0", 9));
    type("abc");
    EXPECT_EQ(read_once(64), "abc");
}

TEST_F(KeyboardReadTest, TakesAtMostOneLessThanItsBuffer)
{
    type("0123456789");
    EXPECT_EQ(read_once(5), "0123");
    EXPECT_EQ(read_once(64), "456789");
    EXPECT_EQ(keyboard_rest(), 0) << "the key test sees what a read leaves on Linux";
}

TEST_F(KeyboardReadTest, EndOfInputIsTheEnd)
{
    type("last");
    close(writer);
    writer = -1;
    EXPECT_EQ(read_once(64), "last");
    EXPECT_EQ(read_once(64), "(end)");
}

// A non-blocking input with nothing in it (another program at the same
// terminal took it first) has not ended: nothing is taken.
TEST_F(KeyboardReadTest, InputTakenByAnotherIsNoEnd)
{
    ASSERT_EQ(fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK), 0);
    EXPECT_EQ(read_once(64), "");
    type("later\n");
    EXPECT_EQ(read_once(64), "later\n");
}

} // namespace
