// Helpers for the white-box tests: what a failed check looks like from
// outside, and local sockets a test and a forked child can share.
#ifndef CHAT_TESTS_WHITEBOX_SUPPORT_H
#define CHAT_TESTS_WHITEBOX_SUPPORT_H

#include <algorithm>
#include <chrono>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.h"
#include "net.h"

namespace whitebox
{

using harness::Child;
using harness::ChildResult;
using harness::run_in_child;

// The child aborted on a CHECK in `function` that quotes `text`.
inline void expect_check_abort(const ChildResult &r, const std::string &function,
                               const std::string &text)
{
    EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe() << "\n" << r.err;
    std::string tail = ": " + function + ": Assertion `" + text + "' failed.\n";
    EXPECT_TRUE(r.err.size() >= tail.size() &&
                r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
        << "stderr: " << r.err << "expected to end with: " << tail;
}

// Runs fn in a child whose standard output is line-buffered, as the
// programs' main sets it up, so that a line printed just before an abort
// still reaches the test.
inline ChildResult run_as_program(const std::function<void()> &fn)
{
    return run_in_child([&] {
        setvbuf(stdout, NULL, _IOLBF, 0);
        fn();
    });
}

// A connected pair of local sockets; the test keeps both ends.
struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
    size_t pending() const // bytes waiting to be read at fd[0]
    {
        char buf[4096];
        ssize_t n = recv(fd[0], buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 ? n : 0;
    }
    bool fd0_closed() const // every copy of fd[0] is closed: fd[1] reads the end
    {
        char c;
        return recv(fd[1], &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }
};

// Reads fd until done(what arrived) holds, the stream ends, or `within`
// passes.
template <class Done>
std::string read_until(int fd, Done done,
                       std::chrono::milliseconds within = std::chrono::seconds(2))
{
    auto deadline = std::chrono::steady_clock::now() + within;
    std::string got;
    char buf[4096];
    while (!done(got)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd pfd = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, (int)left.count()) != 1)
            break;
        ssize_t k = read(fd, buf, sizeof buf);
        if (k <= 0)
            break;
        got.append(buf, k);
    }
    return got;
}

// Up to n bytes from fd, as many as arrive within two seconds.  Reads no
// further than n, so what follows stays for the next reader.
inline std::string read_exact(int fd, size_t n)
{
    std::string got;
    char buf[4096];
    struct pollfd pfd = {fd, POLLIN, 0};
    while (got.size() < n && poll(&pfd, 1, 2000) == 1) {
        ssize_t k = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (k <= 0)
            break;
        got.append(buf, k);
    }
    return got;
}

// The harness's connect and accept under names of their own: in a test of
// the Windows line, once the program's source has been read, connect and
// accept are macros that name the Winsock layer's calls.
inline std::unique_ptr<harness::Peer> dial(harness::Family f, int port)
{
    return harness::Peer::connect(f, port);
}

inline std::unique_ptr<harness::Peer> take(harness::Listener &l, harness::Ms timeout)
{
    return l.accept(timeout);
}

// 1 when fd is a listening socket, 0 when not.
inline int is_listening(int fd)
{
    int listening = 0;
    socklen_t len = sizeof listening;
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
    return listening;
}

// A child that never ends by itself was still running when it was stopped.
inline void expect_still_running(const ChildResult &r)
{
    EXPECT_TRUE(r.timed_out || r.status.signal == SIGKILL)
        << "it ended by itself: " << r.status.describe() << "\n"
        << r.err;
}

} // namespace whitebox

#endif
