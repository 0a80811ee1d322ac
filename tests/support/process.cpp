#include "process.h"
#include "timing.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

// How long output may keep arriving after the child has ended: only a grandchild that
// inherited the pipes can hold them open that long.
constexpr Ms kDrainGrace{1000};

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns both ends of a pipe until they are handed over.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        if (pipe2(fd, O_CLOEXEC) < 0)
            fail("pipe2");
    }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
    int take(int end) { return std::exchange(fd[end], -1); }
};

std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The inherited environment with `extra` NAME=VALUE entries replacing or adding variables.
std::vector<std::string> merged_env(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    for (const auto &entry : extra) {
        auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0)
            throw std::invalid_argument("spawn: env entry is not NAME=VALUE: " + entry);
        auto prefix = entry.substr(0, eq + 1);
        auto same = std::find_if(env.begin(), env.end(),
                                 [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
        if (same != env.end())
            *same = entry;
        else
            env.push_back(entry);
    }
    return env;
}

std::string find_in_path(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (end > start && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return "";
}

// One shared file with fixed content. It is replaced by rename, so concurrent test
// processes never bind a half-written file, and a crashed test leaves no temp file behind.
// The whole text of the file at path; "" if it cannot be read.
std::string file_text(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The hosts file of the private mount namespaces, one for every test process
// of a run.  It is written in full under a temporary name and then linked into
// place, so nobody meets it half written, and replaced only when it holds
// another text: a bind mount of a file that is being replaced fails.
std::string write_hosts_file()
{
    static const char path[] = "/tmp/chat-test-hosts";
    const std::string text =
        std::string("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 ") + long_hostname + "\n";
    if (file_text(path) == text)
        return path;
    char tmp[] = "/tmp/chat-test-hosts.XXXXXX";
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        fail("mkostemp");
    bool ok = fchmod(fd, 0644) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = ::close(fd) == 0 && ok;
    if (ok && (link(tmp, path) == 0 || (errno == EEXIST && file_text(path) == text)))
        unlink(tmp);
    else if (ok)
        ok = rename(tmp, path) == 0;
    if (!ok) {
        int saved = errno;
        unlink(tmp);
        errno = saved;
        fail("writing hosts file");
    }
    return path;
}

const std::string &hosts_file()
{
    static const std::string path = write_hosts_file();
    return path;
}

// unshare -m (without --fork) and sh both exec in place, so the child's pid ends up
// running the program itself.
std::vector<std::string> with_private_hosts(const std::vector<std::string> &argv,
                                            const std::string &hosts)
{
    std::string unshare = find_in_path("unshare");
    if (unshare.empty())
        throw std::runtime_error("spawn: unshare not found in PATH");
    std::vector<std::string> out = {unshare, "-m", "/bin/sh", "-c",
                                    "mount --bind '" + hosts +
                                        "' /etc/hosts && exec \"$0\" \"$@\""};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void write_message(int fd, const char *text)
{
    size_t len = std::strlen(text);
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n <= 0)
            return;
        text += n;
        len -= size_t(n);
    }
}

// Signal dispositions set to "ignore" and blocked signals survive exec; the program under
// test must start with the defaults whatever the test process did.
void reset_signals()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void exec_child(int fds[3], pid_t parent, char *const argv[], char *const envp[])
{
    // Do not outlive a test process that crashed or was killed by a timeout.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    // Keep the pipe ends clear of 0..2 so the dup2 calls cannot overwrite one another.
    for (int i = 0; i < 3; ++i)
        if (fds[i] < 3)
            fds[i] = fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    for (int i = 0; i < 3; ++i)
        if (fds[i] < 0 || dup2(fds[i], i) < 0)
            _exit(127);
    // Programs under test assert on descriptor numbers: they must start with 0, 1, 2 only.
    if (close_range(3, ~0U, 0) < 0)
        for (int fd = 3; fd < 65536; ++fd)
            ::close(fd);
    reset_signals();
    execve(argv[0], argv, envp);
    write_message(2, "exec failed: ");
    write_message(2, argv[0]);
    write_message(2, "\n");
    _exit(127);
}

std::vector<std::string> line_groups(const std::string &line, const std::smatch &m)
{
    std::vector<std::string> groups{line};
    for (size_t i = 1; i < m.size(); ++i)
        groups.push_back(m[i].str());
    return groups;
}

} // namespace

const char long_hostname[] =
    "a-host-name-of-seventy-nine-characters-the-most-a-client-keeps-of-its-server.ok";
static_assert(sizeof long_hostname - 1 == 79, "79 characters");

ExitStatus ExitStatus::from_wait_status(int status)
{
    ExitStatus st;
    if (WIFEXITED(status)) {
        st.exited = true;
        st.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        st.signal = WTERMSIG(status);
    }
    return st;
}

std::string ExitStatus::describe() const
{
    if (exited)
        return "exit " + std::to_string(code);
    if (signal != 0)
        return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
    return "unknown status";
}

std::unique_ptr<Process> Process::spawn(const std::vector<std::string> &argv,
                                        const SpawnOptions &opt)
{
    if (argv.empty())
        throw std::invalid_argument("spawn: empty argv");
    std::unique_ptr<Process> p(new Process);
    std::vector<std::string> args =
        opt.private_hosts ? with_private_hosts(argv, hosts_file()) : argv;
    std::vector<std::string> env = merged_env(opt.env);
    std::vector<char *> c_argv = c_strings(args);
    std::vector<char *> c_env = c_strings(env);

    Pipe in, out, err;
    p->wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (p->wake_fd_ < 0)
        fail("eventfd");
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        int fds[3] = {in.fd[0], out.fd[1], err.fd[1]};
        exec_child(fds, parent, c_argv.data(), c_env.data());
    }
    p->pid_ = pid;
    p->time_factor_ = opt.time_factor;
    p->err_line_end_ = opt.err_line_end;
    p->stdin_fd_ = in.take(1);
    p->start_threads(out.take(0), err.take(0));
    return p;
}

bool Process::private_hosts_available()
{
    static const bool available = [] {
        if (geteuid() != 0 || find_in_path("unshare").empty())
            return false;
        SpawnOptions opt;
        opt.private_hosts = true;
        auto probe = spawn({"/bin/sh", "-c", "exit 0"}, opt);
        auto st = probe->wait_exit(Ms(5000));
        return st && st->exited && st->code == 0;
    }();
    return available;
}

void Process::start_threads(int out_fd, int err_fd)
{
    out_fd_ = out_fd;
    err_fd_ = err_fd;
    out_reader_ = std::thread([this] { read_loop(out_, out_fd_); });
    err_reader_ = std::thread([this] { read_loop(err_, err_fd_); });
    waiter_ = std::thread([this] { wait_loop(); });
}

Process::~Process()
{
    if (waiter_.joinable()) {
        kill(SIGKILL);
        waiter_.join();
    }
    close_stdin();
    if (out_reader_.joinable()) {
        {
            std::unique_lock<std::mutex> lk(mutex_);
            wait_streams_end(lk);
        }
        // Stop readers still blocked on a pipe that a grandchild holds open.
        uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) != sizeof one)
            std::abort(); // an eventfd this far from its limit cannot refuse a write
        out_reader_.join();
        err_reader_.join();
    }
    for (int fd : {out_fd_, err_fd_, wake_fd_})
        if (fd >= 0)
            ::close(fd);
}

void Process::read_loop(Buffer &buf, int fd)
{
    char chunk[65536];
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard<std::mutex> lk(mutex_);
        buf.data.append(chunk, size_t(n));
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> lk(mutex_);
    buf.eof = true;
    cv_.notify_all();
}

// Waits without reaping (WNOWAIT), then reaps under the mutex: while reaped_ is false the
// pid still belongs to our child (at worst a zombie), so kill() can never hit a stranger.
void Process::wait_loop()
{
    siginfo_t info{};
    while (waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> lk(mutex_);
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r == pid_)
        status_ = ExitStatus::from_wait_status(status);
    reaped_ = true;
    reaped_at_ = Clock::now();
    cv_.notify_all();
}

// After the child has been reaped, waits for both streams to end, but no longer than
// kDrainGrace after the exit however often it is called.
void Process::wait_streams_end(std::unique_lock<std::mutex> &lk)
{
    cv_.wait_until(lk, reaped_at_ + kDrainGrace, [this] { return out_.eof && err_.eof; });
}

bool Process::write_stdin(std::string_view bytes)
{
    if (stdin_fd_ < 0)
        return false;
    // Block SIGPIPE for this thread while writing, and swallow one raised by a closed pipe,
    // so the test process keeps its own signal dispositions.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool ok = true;
    while (!bytes.empty()) {
        ssize_t n = write(stdin_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        bytes.remove_prefix(size_t(n));
    }
    if (!ok && errno == EPIPE && !sigismember(&old, SIGPIPE)) {
        const timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

void Process::close_stdin()
{
    if (stdin_fd_ >= 0)
        ::close(std::exchange(stdin_fd_, -1));
}

std::string Process::out() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return out_.data;
}

std::string Process::err() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return err_.data;
}

std::string Process::transcript() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    std::string end = reaped_ ? " ended: " + status_.describe() + " ---" : "";
    return "--- stdout ---\n" + out_.data + "--- stderr ---\n" + err_.data + "---" + end;
}

std::optional<std::vector<std::string>> Process::expect_line(Stream s, const std::string &pattern,
                                                             Ms timeout)
{
    const std::regex re(pattern, std::regex::ECMAScript);
    WaitNote note("expect_line:" + pattern, timeout * time_factor_);
    const auto deadline = Clock::now() + timeout * time_factor_;
    std::unique_lock<std::mutex> lk(mutex_);
    Buffer &buf = buffer(s);
    const std::string &end = line_end(s);
    size_t scan = buf.cursor; // lines before this were already tried
    for (;;) {
        size_t nl;
        while ((nl = buf.data.find(end, scan)) != std::string::npos) {
            std::string line = buf.data.substr(scan, nl - scan);
            scan = nl + end.size();
            std::smatch m;
            if (std::regex_search(line, m, re)) {
                buf.cursor = scan;
                note.met();
                return line_groups(line, m);
            }
        }
        if (buf.eof)
            return std::nullopt;
        bool more = cv_.wait_until(
            lk, deadline, [&] { return buf.eof || buf.data.find(end, scan) != std::string::npos; });
        if (!more)
            return std::nullopt;
    }
}

int Process::count_lines(Stream s, const std::string &pattern) const
{
    const std::regex re(pattern, std::regex::ECMAScript);
    std::lock_guard<std::mutex> lk(mutex_);
    const std::string &data = buffer(s).data;
    const std::string &end = line_end(s);
    int count = 0;
    size_t start = 0, nl;
    while ((nl = data.find(end, start)) != std::string::npos) {
        if (std::regex_search(data.begin() + long(start), data.begin() + long(nl), re))
            ++count;
        start = nl + end.size();
    }
    return count;
}

bool Process::wait_bytes(Stream s, size_t n, Ms timeout)
{
    WaitNote note("wait_bytes", timeout * time_factor_);
    std::unique_lock<std::mutex> lk(mutex_);
    const Buffer &buf = buffer(s);
    cv_.wait_for(lk, timeout * time_factor_, [&] { return buf.eof || buf.data.size() >= n; });
    if (buf.data.size() < n)
        return false;
    note.met();
    return true;
}

std::optional<ExitStatus> Process::wait_exit(Ms timeout)
{
    WaitNote note("wait_exit", timeout * time_factor_);
    const auto deadline = Clock::now() + timeout * time_factor_;
    std::unique_lock<std::mutex> lk(mutex_);
    if (!cv_.wait_until(lk, deadline, [this] { return reaped_; }))
        return std::nullopt;
    note.met();
    wait_streams_end(lk);
    return status_;
}

bool Process::running()
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (reaped_)
        return false;
    // The waiter thread may not have reaped yet; look without reaping.
    siginfo_t info{};
    if (waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
        return false;
    return true;
}

void Process::kill(int sig)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (!reaped_ && pid_ > 0)
        ::kill(pid_, sig);
}

} // namespace harness
