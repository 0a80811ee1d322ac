#include "ports.h"

#include "net.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness
{
namespace
{

// Each port has a lock file here; a test process reserves a port by holding an flock on
// it. The kernel drops the lock when the process ends, however it ends.
const char kLockDir[] = "/tmp/chat-test-ports";

// Ports this process has reserved. A forked child starts afresh: it is another test
// process, and the parent's locks (shared through inherited descriptors) still keep it off
// the parent's ports.
struct Registry {
    std::mutex mutex;
    pid_t owner = 0;
    std::set<int> handed_out;
};

Registry &registry()
{
    static Registry r;
    return r;
}

// Call with the registry's mutex held.
void forget_if_forked(Registry &r)
{
    if (r.owner != getpid()) {
        r.owner = getpid();
        r.handed_out.clear();
    }
}

// The lock file's descriptor while holding its lock, -1 when another holder has it.
int lock_port_file(int port)
{
    if (mkdir(kLockDir, 0777) == 0)
        chmod(kLockDir, 01777); // any user's tests may add lock files
    std::string path = std::string(kLockDir) + "/" + std::to_string(port) + ".lock";
    // Read-only is enough for flock and works on files another user created.
    int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool can_bind(Family f, int port)
{
    auto listener = Listener::open(f, port);
    return listener != nullptr;
}

bool nobody_listens(Family f, int port)
{
    auto peer = Peer::connect(f, port, Ms(1000));
    return !peer && errno == ECONNREFUSED;
}

} // namespace

std::pair<int, int> port_range()
{
    int eph_low = 32768, eph_high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> eph_low >> eph_high;
    if (eph_low > 21000)
        return {20000, std::min(32000, eph_low - 1)};
    if (eph_high < 64000)
        return {eph_high + 1, 65535};
    return {20000, 32000}; // no gap: best effort
}

bool try_reserve_port(int port)
{
    Registry &reg = registry();
    std::lock_guard<std::mutex> lk(reg.mutex);
    forget_if_forked(reg);
    if (reg.handed_out.count(port) != 0)
        return false;
    // The descriptor stays open on purpose: the lock must last as long as this process.
    if (lock_port_file(port) < 0)
        return false;
    reg.handed_out.insert(port);
    return true;
}

bool port_is_free(int port)
{
    for (Family f : {Family::v4, Family::v6})
        if (!can_bind(f, port) || !nobody_listens(f, port))
            return false;
    return true;
}

int free_port()
{
    Registry &reg = registry();
    std::lock_guard<std::mutex> lk(reg.mutex);
    forget_if_forked(reg);
    auto [low, high] = port_range();
    const int span = high - low + 1;
    std::random_device seed;
    std::mt19937 rng(seed() ^ unsigned(getpid()));
    const int start = int(rng() % unsigned(span));
    for (int i = 0; i < span; ++i) {
        int port = low + (start + i) % span;
        if (reg.handed_out.count(port) != 0)
            continue;
        int fd = lock_port_file(port);
        if (fd < 0)
            continue;
        if (!port_is_free(port)) {
            close(fd);
            continue;
        }
        // fd stays open on purpose: the lock must last as long as this process.
        reg.handed_out.insert(port);
        return port;
    }
    throw std::runtime_error("free_port: no free port in " + std::to_string(low) + ".." +
                             std::to_string(high));
}

} // namespace harness
