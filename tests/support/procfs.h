// What /proc tells about a process: its descriptors and sockets, what it
// has cost so far, and the processes that run a test's program.  Every read
// of a process that has gone gives nothing (0, -1 or none), never an error.
#ifndef CHAT_TESTS_PROCFS_H
#define CHAT_TESTS_PROCFS_H

#include <string>
#include <vector>

#include <sys/types.h>

namespace harness
{

// Entries of /proc/<pid>/fd; -1 when they cannot be read.
int open_descriptors(pid_t pid);

// Open sockets of a process, by its descriptor table.
int sockets_open(pid_t pid);

// The file status flags (O_NONBLOCK, O_APPEND and the like) of pid's
// descriptor fd, as fcntl(F_GETFL) gives them in that process; -1 when they
// cannot be read.
long descriptor_flags(pid_t pid, int fd);

// The TCP sockets that pid holds whose local port is `port`: a server's
// listening socket and the peers it accepted.  -1 when pid's descriptors
// cannot be read.
int sockets_on_port(pid_t pid, int port);

// User and system CPU time of one process so far, in clock ticks (100 a
// second here): a busy loop shows as ticks that grow while nothing happens.
long cpu_ticks(pid_t pid);

// What processes have cost so far: their user and system CPU time, in
// clock ticks, and how often they gave the CPU up to wait (voluntary context
// switches).  Under Wine every socket and console call is a request to
// another process, so a program that spins there mostly waits: its spin
// shows in the waits more than in its CPU time.
struct Usage {
    long ticks = 0;
    long waits = 0;
};
Usage usage(const std::vector<pid_t> &pids);

// The processes whose command line has word in its arguments: a
// test's program and, for the Windows build, every Wine process that runs
// it (the console typer's two and the program, which Wine starts apart from
// the test's child).  The word is one that only this test's command line
// has, such as its port.
std::vector<pid_t> processes_naming(const std::string &word);

// The wineserver of the Wine prefix at `prefix`, found by its working
// directory (named after the prefix's device and inode); -1 if none runs.
pid_t wineserver_of(const std::string &prefix);

} // namespace harness

#endif
