// The relay's line logic (core/output_lines.cpp) over streams the test
// scripts: room for so many bytes, none, or gone for good with an error.
// The test is the way of writing here, as output_posix.cpp is on Linux.
#include "output_parts.h"

#include <errno.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

namespace
{

// What a scripted stream takes, and what it has been asked.
struct Stream {
    std::string written;
    // Far more than a test here prints, so a stream is full only where a test lowers its room.
    size_t room = 1 << 20; // bytes it takes before it is full
    int error = 0;         // nonzero: every write fails with it
    int puts = 0;          // writes tried, failed ones too
};

// Index 0 is standard output and 1 standard error: a sink's fd less one, as SetUp numbers them.
Stream streams[2];

Stream &stream_of(const struct sink *s)
{
    return streams[s->fd - 1];
}

} // namespace

int sink_ready(struct sink *s)
{
    const Stream &st = stream_of(s);
    // A failing stream counts as ready even with no room, so that the write is tried and brings
    // the error out.
    return st.error != 0 || st.room > 0; // as poll() sees a pipe without reader
}

// Full and gone both return -1; only a gone stream is reported through sink_gone first. With room
// 4, a 10-byte line has 4 bytes taken, and the next write finds it full.
long sink_put(struct sink *s, const char *p, size_t n)
{
    Stream &st = stream_of(s);
    st.puts++;
    if (st.error != 0) {
        sink_gone(s, strerror(st.error));
        return -1;
    }
    size_t w = n < st.room ? n : st.room;
    if (w == 0)
        return -1;
    st.written.append(p, w);
    st.room -= w;
    return (long)w;
}

int sink_notice(struct sink *s, const char *notice, size_t len)
{
    // News from standard output becomes a line on the error sink; the error sink's own goes to
    // sink_take on itself.
    return s == err_sink ? sink_take(s, notice, len) : sink_line(err_sink, notice, len);
}

namespace
{

class OutputLinesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Streams and sinks are globals, so a loss or a drop count left by one test would carry
        // into the next.
        for (int i = 0; i < 2; i++) {
            streams[i] = Stream();
            sinks[i] = sink();
            sinks[i].fd = i + 1;
            sinks[i].newline = "\n";
        }
    }

    static void print(struct sink *s, const std::string &line)
    {
        sink_bytes(s, line.data(), line.size());
    }

    // n lines on s, numbered from `from`.
    static void print_lines(struct sink *s, int n, int from = 0)
    {
        for (int i = from; i < from + n; i++)
            print(s, "II line " + std::to_string(i) + "\n");
    }
};

// A stream gone for good, on either side, for each reason a write gives.
struct GoneCase {
    int fd; // the stream that goes
    int error;
    const char *said; // on the other stream
};

const GoneCase gone_cases[] = {
    {1, EPIPE, "WW standard output: Broken pipe: no more lines\n"},
    {1, ENOSPC, "WW standard output: No space left on device: no more lines\n"},
    {1, EBADF, "WW standard output: Bad file descriptor: no more lines\n"},
    {2, EPIPE, "WW standard error: Broken pipe: no more lines\n"},
    {2, ENOSPC, "WW standard error: No space left on device: no more lines\n"},
};

// GoogleTest finds this by the argument's namespace, and names the stream and error in a failure
// instead of dumping bytes.
void PrintTo(const GoneCase &c, std::ostream *os)
{
    *os << "stream " << c.fd << ", " << strerror(c.error);
}

// The fixture already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class GoneStreamTest : public OutputLinesTest, public ::testing::WithParamInterface<GoneCase>
{
};

TEST_P(GoneStreamTest, IsSaidOnceOnTheOtherAndNeverWrittenAgain)
{
    const GoneCase &c = GetParam();
    struct sink *gone = &sinks[c.fd - 1];
    // For fd 1 this is sinks[1], for fd 2 sinks[0].
    struct sink *other = &sinks[2 - c.fd];
    print_lines(gone, 1);
    streams[c.fd - 1].error = c.error;
    print_lines(gone, 1, 1);
    EXPECT_EQ(streams[2 - c.fd].written, c.said);
    // Taken after the failing line, so the 100 lines that follow must add no write at all.
    const int tried = streams[c.fd - 1].puts;

    print_lines(gone, 100, 2);
    print(other, "II still here\n");
    EXPECT_EQ(streams[c.fd - 1].puts, tried) << "a gone stream was written again";
    EXPECT_EQ(streams[c.fd - 1].written, "II line 0\n");
    EXPECT_EQ(streams[2 - c.fd].written, std::string(c.said) + "II still here\n")
        << "lines were counted as dropped, or the news said twice";
    EXPECT_EQ(gone->dropped, 0u);
    EXPECT_EQ(other->dropped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GoneStreamTest, ::testing::ValuesIn(gone_cases),
                         [](const auto &info) {
                             // Test names take only letters, digits and underscores, so the error
                             // goes in as its number: EPIPE on output gives Output32 on Linux.
                             return std::string(info.param.fd == 1 ? "Output" : "Error") +
                                    std::to_string(info.param.error);
                         });

TEST_F(OutputLinesTest, LinesDroppedForRoomAreCountedBeforeTheNextOne)
{
    streams[0].room = 0;
    print_lines(out_sink, 3);
    EXPECT_EQ(streams[0].written, "");
    streams[0].room = 1 << 20;
    print_lines(out_sink, 1, 3);
    EXPECT_EQ(streams[0].written, "II line 3\n");
    EXPECT_EQ(streams[1].written, "WW 3 lines dropped: standard output was full\n");
}

TEST_F(OutputLinesTest, LinesDroppedBeforeTheStreamWentAreCountedWithTheNews)
{
    streams[0].room = 0;
    print_lines(out_sink, 2);
    // The count stays at 2, not 52: the lines printed once the stream fails are not dropped for
    // room.
    streams[0].error = EPIPE;
    print_lines(out_sink, 50, 2);
    EXPECT_EQ(streams[1].written, "WW 2 lines dropped: standard output was full\n"
                                  "WW standard output: Broken pipe: no more lines\n");
}

TEST_F(OutputLinesTest, PartOfALineTakenThenGoneIsNotTriedAgain)
{
    streams[0].room = 4;
    print_lines(out_sink, 1);
    EXPECT_EQ(streams[0].written, "II l");
    streams[0].error = EPIPE;
    print_lines(out_sink, 10, 1);
    EXPECT_EQ(streams[0].puts, 2) << "the rest, once, and nothing after";
    EXPECT_EQ(streams[1].written, "WW standard output: Broken pipe: no more lines\n");
}

TEST_F(OutputLinesTest, BothGoneWriteNothingMore)
{
    streams[0].error = EPIPE;
    streams[1].error = ENOSPC;
    print_lines(out_sink, 1);
    print_lines(err_sink, 1);
    const int tried_out = streams[0].puts, tried_err = streams[1].puts;
    // Output's failure sends its news to the error stream, which fails too, so the sum is bounded
    // rather than each stream's own count.
    EXPECT_LE(tried_out + tried_err, 3) << "each stream's loss is tried once, the news once";
    print_lines(out_sink, 100, 1);
    print_lines(err_sink, 100, 1);
    EXPECT_EQ(streams[0].puts, tried_out);
    EXPECT_EQ(streams[1].puts, tried_err);
    EXPECT_EQ(streams[0].written + streams[1].written, "");
}

TEST_F(OutputLinesTest, OutputFullWithErrorGoneCountsNothing)
{
    streams[1].error = EPIPE;
    print_lines(err_sink, 1);
    EXPECT_EQ(streams[0].written, "WW standard error: Broken pipe: no more lines\n");
    streams[0].room = 0;
    print_lines(out_sink, 5);
    streams[0].room = 1 << 20;
    const int tried_err = streams[1].puts;
    print_lines(out_sink, 1, 5);
    EXPECT_EQ(streams[1].puts, tried_err) << "the count was tried on the gone stream";
    EXPECT_EQ(streams[0].written, "WW standard error: Broken pipe: no more lines\nII line 5\n");
}

} // namespace
