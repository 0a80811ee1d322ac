#include "common.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <sstream>
#include <unistd.h>

namespace harness
{

Server start_server(const Program &p, const char *host, const SpawnOptions &opt, Keyboard keyboard)
{
    Server s;
    s.port = free_port();
    if (host == nullptr && p.does->server_needs_host)
        host = "127.0.0.1";
    s.host = host != nullptr ? host : "(null)";
    std::vector<std::string> args = {"s", std::to_string(s.port)};
    if (host != nullptr)
        args.push_back(host);
    s.proc = launch(p, args, opt, keyboard);
    auto m = s.proc->expect_line(Stream::out,
                                 literal(p.texts->server_open) + ": listen on socket ([0-9]+)$");
    if (!m) {
        ADD_FAILURE() << p.name << " did not listen; stderr:\n" << s.proc->err();
        return s;
    }
    s.listen_socket = std::stoll((*m)[1]);
    return s;
}

std::string peer_text(const Program &p, Family f)
{
    return p.does->looks_up_names ? "localhost" : loopback(f);
}

Member join(Server &s, const Program &p, Family f, int rcvbuf)
{
    Member m;
    m.peer = Peer::connect(f, s.port, Ms(5000), rcvbuf);
    if (!m.peer) {
        ADD_FAILURE() << "cannot connect to " << p.name << " on port " << s.port;
        return m;
    }
    auto line =
        s.proc->expect_line(Stream::out, literal(p.texts->server_handle) + ": new connection " +
                                             literal(peer_text(p, f)) + " on socket ([0-9]+)$");
    if (!line) {
        ADD_FAILURE() << p.name << " did not announce the peer; stdout:\n" << s.proc->out();
        return m;
    }
    m.socket = std::stoll((*line)[1]);
    return m;
}

std::string binary(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char(i % 256 == 0 ? 0 : (x >> 16) & 0xff);
    }
    return s;
}

std::vector<std::string> recv_all(const std::vector<Peer *> &peers, size_t n, Ms timeout)
{
    std::vector<std::future<std::string>> pending;
    for (Peer *peer : peers)
        pending.push_back(
            std::async(std::launch::async, [=] { return peer->recv_exact(n, timeout); }));
    std::vector<std::string> got;
    for (auto &f : pending)
        got.push_back(f.get());
    return got;
}

void Gaps::mark()
{
    auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{})
        longest_ = std::max(longest_, std::chrono::duration_cast<Ms>(now - last_));
    last_ = now;
}

std::string check_report(const Program &p, const std::string &function, const std::string &text)
{
    if (p.does->runtime == Runtime::windows)
        return "^Assertion failed: " + literal(text) + ", file " + literal(p.source()) +
               ", line [0-9]+$";
    return "^" + literal(p.name) + ": .*" + literal(p.name) +
           "\\.cpp:[0-9]+: " + literal(function) + ": Assertion `" + literal(text) + "' failed\\.$";
}

std::string no_error_text(const Program &p)
{
    return p.does->no_error;
}

ServeLimits serve_limits(const Program &p)
{
    return {p.does->fd_limit, p.does->set_capacity};
}

bool typing_reaches(const Program &p)
{
    return !under_wine(p);
}

Ms start_wait(const Program &p)
{
    return 5000ms * p.time_factor();
}

Ms typed_wait(const Program &p)
{
    return 5000ms * p.time_factor();
}

// The contents of a file of /proc, empty when the process has gone.
// Read with read(2): a process that ends while its file is read makes the
// read fail with ESRCH, which a file stream would throw.
static std::string proc_file(pid_t pid, const char *name)
{
    std::string text;
    int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(fd);
    return text;
}

std::vector<pid_t> processes_naming(const std::string &word)
{
    std::vector<pid_t> pids;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return pids;
    while (dirent *entry = readdir(dir)) {
        pid_t pid = atoi(entry->d_name);
        if (pid <= 0)
            continue;
        // The arguments, each ended by a NUL; the first is the program.
        std::string args = proc_file(pid, "cmdline");
        size_t first_end = args.find('\0');
        if (first_end != std::string::npos &&
            ("\0" + args.substr(first_end + 1)).find("\0" + word + "\0") != std::string::npos)
            pids.push_back(pid);
    }
    closedir(dir);
    return pids;
}

int sockets_open(pid_t pid)
{
    int n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    for (int fd = 0; fd < 256; fd++) {
        char target[64];
        ssize_t k = readlink((dir + std::to_string(fd)).c_str(), target, sizeof target);
        if (k > 7 && std::string(target, 7) == "socket:")
            n++;
    }
    return n;
}

long cpu_ticks(pid_t pid)
{
    std::string stat = proc_file(pid, "stat");
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos)
        return 0;
    // After the command name, in parentheses: the state is field 1, utime
    // field 12 and stime field 13.
    std::istringstream rest(stat.substr(name_end + 2));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; i++)
        if (i == 12 || i == 13)
            ticks += std::stol(field);
    return ticks;
}

// How often a process gave up the CPU to wait, from its status.
static long waits(pid_t pid)
{
    std::istringstream status(proc_file(pid, "status"));
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    return 0;
}

Usage usage(const std::vector<pid_t> &pids)
{
    Usage u;
    for (pid_t pid : pids) {
        u.ticks += cpu_ticks(pid);
        u.waits += waits(pid);
    }
    return u;
}

bool refusals_may_be_read(const Program &p)
{
    return p.does->refusal_may_be_read;
}

} // namespace harness
