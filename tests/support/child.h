// White-box runs: a piece of a program executed in a forked child, so that
// a check that aborts or exits, or an event loop that never returns, can be
// watched from outside with its standard output and error.  Descriptors
// made before the fork are shared, so the test can talk to the child.
#ifndef CHAT_TESTS_CHILD_H
#define CHAT_TESTS_CHILD_H

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>

#include "process.h"

namespace harness
{

struct ChildResult {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false; // still running at the deadline: killed
};

// A child running fn with its stdout and stderr captured.  If fn returns,
// the child exits with status 0.
class Child
{
  public:
    explicit Child(const std::function<void()> &fn);
    ~Child(); // kills and reaps a child still running
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Waits for the child to end; one still running at the deadline is
    // killed by its pid and reported as timed out.
    ChildResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Ends a child that does not end by itself (an event loop).
    ChildResult stop();
    pid_t pid() const { return pid_; }

  private:
    ChildResult finish(bool kill_now, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

inline ChildResult run_in_child(const std::function<void()> &fn,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(5000))
{
    return Child(fn).wait(timeout);
}

} // namespace harness

#endif
