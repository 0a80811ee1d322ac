/*
 * Runs a function in a forked child and collects its output and exit status through two pipes.
 * Both wait and stop go through finish, which drains the pipes, reaps the child and closes the
 * descriptors, so an object can be finished only once. It then sets pid_ to -1, which tells the
 * destructor that nothing is left to stop.
 */
#include "child.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness
{

// Reads both pipes until both reach their end or the deadline passes.
static bool drain(int out, int err, std::string &o, std::string &e,
                  std::chrono::steady_clock::time_point deadline)
{
    struct pollfd pfd[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *dst[2] = {&o, &e};
    int open_count = 2;
    while (open_count > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // A timeout or an interrupting signal goes back to the deadline check above.
        if (poll(pfd, 2, (int)left.count()) <= 0)
            continue;
        for (int i = 0; i < 2; i++) {
            if (pfd[i].fd < 0 || pfd[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(pfd[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, n);
            } else {
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop
                // while the other is still open.
                pfd[i].fd = -1;
                open_count--;
            }
        }
    }
    return true;
}

Child::Child(const std::function<void()> &fn)
{
    int o[2], e[2];
    if (pipe(o) == -1 || pipe(e) == -1) {
        perror("pipe");
        abort();
    }
    // Text still buffered at the fork would be copied into the child and turn up in its captured
    // output.
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        close(o[0]);
        close(o[1]);
        close(e[0]);
        close(e[1]);
        fn();
        // _exit does not flush stdio, so output fn left in the buffer would be lost.
        fflush(stdout);
        _exit(0);
    }
    close(o[1]);
    close(e[1]);
    out_ = o[0];
    err_ = e[0];
}

Child::~Child()
{
    if (pid_ > 0)
        stop();
}

ChildResult Child::wait(std::chrono::milliseconds timeout)
{
    return finish(false, timeout);
}

ChildResult Child::stop()
{
    return finish(true, std::chrono::milliseconds(2000));
}

ChildResult Child::finish(bool kill_now, std::chrono::milliseconds timeout)
{
    ChildResult r;
    if (kill_now)
        kill(pid_, SIGKILL);
    // The pipes end when the child does: it holds their only write ends.
    if (!drain(out_, err_, r.out, r.err, std::chrono::steady_clock::now() + timeout)) {
        kill(pid_, SIGKILL);
        r.timed_out = true;
    }
    int wstatus = 0;
    // Reaped only after draining, since a child blocked on a full pipe could not exit.
    waitpid(pid_, &wstatus, 0);
    r.status = ExitStatus::from_wait_status(wstatus);
    close(out_);
    close(err_);
    pid_ = -1;
    return r;
}

} // namespace harness
