#include "timing.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace harness
{

void Gaps::mark()
{
    auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{})
        longest_ = std::max(longest_, std::chrono::duration_cast<Ms>(now - last_));
    last_ = now;
}

Ms Gaps::longest_until_now() const
{
    if (last_ == std::chrono::steady_clock::time_point{})
        return longest_;
    return std::max(longest_, since(last_));
}

// The test this process runs: its --gtest_filter, or its program's name.
static std::string test_name()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string flag = "--gtest_filter=";
    size_t at = all.find(flag);
    if (at != std::string::npos)
        return all.substr(at + flag.size(), all.find('\0', at) - at - flag.size());
    return all.substr(0, all.find('\0'));
}

// A name for the notes: one word, at most 80 characters.
static std::string note_name(std::string what)
{
    for (char &c : what)
        if (c == ' ' || c == '\t' || c == '\n')
            c = '_';
    if (what.size() > 80)
        what.resize(80);
    return what;
}

WaitNote::WaitNote(std::string what, Ms bound) : what_(note_name(std::move(what))), bound_(bound) {}

// One line of the notes: the test, what it bounds, the bound, the time
// taken and the outcome.
static void note(const std::string &what, Ms bound, Ms took, bool met)
{
    const char *path = std::getenv("CHAT_TEST_WAITS");
    if (path == nullptr || *path == '\0')
        return;
    static const std::string test = test_name();
    std::string line = test + " " + what + " bound=" + std::to_string(bound.count()) +
                       " took=" + std::to_string(took.count()) + (met ? " met\n" : " missed\n");
    // One write with O_APPEND: the lines of parallel tests never mix.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

WaitNote::~WaitNote()
{
    note(what_, bound_, since(start_), met_);
}

void note_bound(const std::string &what, Ms bound, Ms took)
{
    note(note_name("bound:" + what), bound, took, took <= bound);
}

} // namespace harness
