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

WaitNote::WaitNote(std::string what, Ms bound) : what_(std::move(what)), bound_(bound)
{
    for (char &c : what_)
        if (c == ' ' || c == '\t' || c == '\n')
            c = '_';
    if (what_.size() > 80)
        what_.resize(80);
}

WaitNote::~WaitNote()
{
    const char *path = std::getenv("CHAT_TEST_WAITS");
    if (path == nullptr || *path == '\0')
        return;
    static const std::string test = test_name();
    std::string line = test + " " + what_ + " bound=" + std::to_string(bound_.count()) +
                       " took=" + std::to_string(since(start_).count()) +
                       (met_ ? " met\n" : " missed\n");
    // One write with O_APPEND: the lines of parallel tests never mix.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

} // namespace harness
