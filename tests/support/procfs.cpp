#include "procfs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness
{
namespace
{

std::string proc_dir(pid_t pid)
{
    return "/proc/" + std::to_string(pid);
}

// The contents of a file of /proc, empty when the process has gone.
// Read with read(2): a process that ends while its file is read makes the
// read fail with ESRCH, which a file stream would throw.
std::string proc_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(fd);
    return text;
}

// The names in a directory of /proc, or none when it cannot be read.
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return names;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

// The process ids among the entries of /proc.
std::vector<pid_t> all_processes()
{
    std::vector<pid_t> pids;
    for (const std::string &entry : entries("/proc"))
        if (entry.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(pid_t(std::atol(entry.c_str())));
    return pids;
}

std::string link_target(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// The socket inode a descriptor link names ("socket:[1234]"); 0 if none.
unsigned long socket_inode(const std::string &link)
{
    unsigned long inode = 0;
    return std::sscanf(link.c_str(), "socket:[%lu]", &inode) == 1 ? inode : 0;
}

// The socket inodes of pid's descriptors; false when they cannot be read.
bool socket_inodes(pid_t pid, std::vector<unsigned long> *inodes)
{
    std::string dir = proc_dir(pid) + "/fd";
    if (access(dir.c_str(), R_OK) != 0)
        return false;
    for (const std::string &fd : entries(dir))
        if (unsigned long inode = socket_inode(link_target(dir + "/" + fd)))
            inodes->push_back(inode);
    return true;
}

// Inodes of the TCP sockets, IPv4 and IPv6, whose local port is `port`.
std::set<unsigned long> tcp_inodes_on_port(int port)
{
    std::set<unsigned long> inodes;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream in(proc_file(table));
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            size_t colon = local.rfind(':');
            if (colon != std::string::npos &&
                std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    return inodes;
}

// How often a process gave up the CPU to wait, from its status.
long waits(pid_t pid)
{
    std::istringstream status(proc_file(proc_dir(pid) + "/status"));
    std::string line;
    const std::string key = "voluntary_ctxt_switches:";
    while (std::getline(status, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stol(line.substr(key.size()));
    return 0;
}

} // namespace

int open_descriptors(pid_t pid)
{
    std::string dir = proc_dir(pid) + "/fd";
    if (access(dir.c_str(), R_OK) != 0)
        return -1;
    return int(entries(dir).size());
}

int sockets_open(pid_t pid)
{
    std::vector<unsigned long> inodes;
    socket_inodes(pid, &inodes);
    return int(inodes.size());
}

long descriptor_flags(pid_t pid, int fd)
{
    std::istringstream info(proc_file(proc_dir(pid) + "/fdinfo/" + std::to_string(fd)));
    for (std::string key; info >> key;) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return std::stol(octal, nullptr, 8);
        }
    }
    return -1;
}

int sockets_on_port(pid_t pid, int port)
{
    std::vector<unsigned long> inodes;
    if (!socket_inodes(pid, &inodes))
        return -1;
    std::set<unsigned long> on_port = tcp_inodes_on_port(port);
    int count = 0;
    for (unsigned long inode : inodes)
        count += int(on_port.count(inode));
    return count;
}

long cpu_ticks(pid_t pid)
{
    std::string stat = proc_file(proc_dir(pid) + "/stat");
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

Usage usage(const std::vector<pid_t> &pids)
{
    Usage u;
    for (pid_t pid : pids) {
        u.ticks += cpu_ticks(pid);
        u.waits += waits(pid);
    }
    return u;
}

std::vector<pid_t> processes_naming(const std::string &word)
{
    std::vector<pid_t> pids;
    for (pid_t pid : all_processes()) {
        // The arguments, each ended by a NUL; the first is the program.
        // The word is looked for as text in the others, however a process
        // splits them.
        std::string args = proc_file(proc_dir(pid) + "/cmdline");
        size_t first_end = args.find('\0');
        if (first_end != std::string::npos && args.find(word, first_end + 1) != std::string::npos)
            pids.push_back(pid);
    }
    return pids;
}

pid_t wineserver_of(const std::string &prefix)
{
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0)
        return -1;
    char name[64];
    std::snprintf(name, sizeof name, "/server-%llx-%llx", (unsigned long long)st.st_dev,
                  (unsigned long long)st.st_ino);
    const size_t name_length = std::strlen(name);
    for (pid_t pid : all_processes()) {
        std::string cwd = link_target(proc_dir(pid) + "/cwd");
        if (cwd.size() < name_length ||
            cwd.compare(cwd.size() - name_length, std::string::npos, name) != 0)
            continue;
        std::string command = proc_file(proc_dir(pid) + "/comm");
        if (command.rfind("wineserver", 0) == 0)
            return pid;
    }
    return -1;
}

} // namespace harness
