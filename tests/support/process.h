// Runs a program under test as a child process and watches its output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace harness
{

using Ms = std::chrono::milliseconds;

enum class Stream { out, err };

struct ExitStatus {
    bool exited = false; // ended by exit(); code valid
    int code = -1;
    int signal = 0; // ended by this signal
    // The status waitpid() reported.
    static ExitStatus from_wait_status(int status);
    // "exit 1", "signal 6 (Aborted)": for test failure messages.
    std::string describe() const;
};

// A host name of 79 characters, as long as a client keeps, that the private
// hosts file below maps to 127.0.0.1 (after "localhost").
extern const char long_hostname[];

struct SpawnOptions {
    // Run the child in a private mount namespace whose /etc/hosts maps 127.0.0.1 and ::1 to
    // "localhost", so reverse lookups of loopback addresses never leave the machine. Needs
    // root, unshare(1) and mount(8); check private_hosts_available() first.
    bool private_hosts = false;
    // Extra NAME=VALUE entries; they replace inherited variables of the same name.
    std::vector<std::string> env;
    // Multiplies the deadline of every wait on the child's output and exit (expect_line,
    // wait_bytes, wait_exit), for a program that starts and runs slower than a native one.
    int time_factor = 1;
    // What ends a line on the child's stderr: "\r\n" for a Windows program, whose runtime
    // writes that stream in text mode. A line ended otherwise is not a line of that stream.
    std::string err_line_end = "\n";
};

class Process
{
  public:
    // argv[0] is both the path executed and the argv[0] the child sees. Throws
    // std::runtime_error when the child cannot be started at all (pipe or fork failure); a
    // failed exec shows up as exit status 127 with a message on the child's stderr. The child
    // gets SIGKILL when the thread that spawned it ends, so a test process that dies leaves
    // nothing running: spawn from the test's own thread, not from a short-lived helper thread.
    static std::unique_ptr<Process> spawn(const std::vector<std::string> &argv,
                                          const SpawnOptions &opt = {});
    // Whether SpawnOptions::private_hosts works here (probed once by running a child).
    static bool private_hosts_available();

    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // Kills the child with SIGKILL if it is still running, reaps it, closes the pipes.
    ~Process();

    pid_t pid() const { return pid_; }

    // Writes all bytes to the child's stdin; false on error (a closed pipe never raises
    // SIGPIPE in the test process).
    bool write_stdin(std::string_view bytes);
    void close_stdin();

    // Everything read from the child's stdout / stderr so far.
    std::string out() const;
    std::string err() const;
    // Both streams, labelled, and how the child ended once it has: handy as
    // a gtest failure message.
    std::string transcript() const;

    // Searches the complete lines ('\n'-terminated, or as SpawnOptions::err_line_end says; the
    // end is not matched) at or after the stream's cursor for the first one that
    // std::regex_search-matches `pattern`. On success moves the cursor just past that line and
    // returns the whole line followed by the capture groups. Returns nullopt at the deadline, or
    // earlier once the stream has ended without a match. Consecutive calls therefore check order.
    std::optional<std::vector<std::string>> expect_line(Stream s, const std::string &pattern,
                                                        Ms timeout = Ms(5000));
    // Complete lines in the whole stream so far that match `pattern` (ignores the cursor).
    int count_lines(Stream s, const std::string &pattern) const;
    // Waits until the stream holds at least n bytes; false at the deadline or stream end.
    bool wait_bytes(Stream s, size_t n, Ms timeout);

    // Waits for the child to end and reaps it; nullopt at the deadline (child left running).
    // On success both streams have been read to their end (or for one second after the exit,
    // if a grandchild keeps the pipes open).
    std::optional<ExitStatus> wait_exit(Ms timeout = Ms(5000));
    // True until the child has ended. Never blocks.
    bool running();
    // Sends `sig` to the child's pid only, and only while it has not been reaped.
    void kill(int sig = SIGKILL);

  private:
    struct Buffer {
        std::string data;
        size_t cursor = 0; // start of the first line expect_line has not consumed
        bool eof = false;
    };

    Process() = default;
    void start_threads(int out_fd, int err_fd);
    void read_loop(Buffer &buf, int fd);
    void wait_loop();
    void wait_streams_end(std::unique_lock<std::mutex> &lk);
    Buffer &buffer(Stream s) { return s == Stream::out ? out_ : err_; }
    const Buffer &buffer(Stream s) const { return s == Stream::out ? out_ : err_; }
    const std::string &line_end(Stream s) const
    {
        return s == Stream::out ? out_line_end_ : err_line_end_;
    }

    pid_t pid_ = -1;
    int time_factor_ = 1;
    const std::string out_line_end_ = "\n";
    std::string err_line_end_ = "\n";
    int stdin_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int wake_fd_ = -1; // eventfd: tells the readers to stop without waiting for EOF

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    Buffer out_, err_;
    bool reaped_ = false;
    std::chrono::steady_clock::time_point reaped_at_;
    ExitStatus status_;

    std::thread out_reader_, err_reader_, waiter_;
};

} // namespace harness
