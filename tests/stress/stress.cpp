#include "stress.h"

#include "common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

uint64_t splitmix(uint64_t &state)
{
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

Ms ms_until(Clock::time_point t)
{
    return std::chrono::duration_cast<Ms>(t - Clock::now());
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

std::string link_target(const std::string &path)
{
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Inodes of the TCP sockets, IPv4 and IPv6, whose local port is `port`.
std::set<unsigned long> tcp_inodes_on_port(int port)
{
    std::set<unsigned long> inodes;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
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

} // namespace

uint64_t run_seed()
{
    static const uint64_t seed = [] {
        const char *given = std::getenv("CHAT_STRESS_SEED");
        if (given != nullptr && *given != '\0')
            return uint64_t(std::strtoull(given, nullptr, 10));
        return (uint64_t(std::random_device{}()) << 32) | std::random_device{}();
    }();
    return seed;
}

Pattern::Pattern(uint64_t seed) : state_(seed)
{
    for (int i = 0; i < 256; i++)
        first_[i] = (unsigned char)i;
    for (int i = 255; i > 0; i--)
        std::swap(first_[i], first_[splitmix(state_) % uint64_t(i + 1)]);
}

unsigned char Pattern::next()
{
    if (pos_ < sizeof first_)
        return first_[pos_++];
    if (word_left_ == 0) {
        word_ = splitmix(state_);
        word_left_ = 8;
    }
    word_left_--;
    return (unsigned char)(word_ >> (8 * word_left_));
}

void Pattern::fill(char *buf, size_t n)
{
    for (size_t i = 0; i < n; i++)
        buf[i] = char(next());
}

void Verifier::take(std::string_view bytes)
{
    if (mismatch_ < 0) {
        scratch_.resize(bytes.size());
        expected_.fill(scratch_.data(), bytes.size());
        if (std::memcmp(scratch_.data(), bytes.data(), bytes.size()) != 0) {
            auto diff = std::mismatch(bytes.begin(), bytes.end(), scratch_.begin());
            mismatch_ = (long long)(received_ + uint64_t(diff.first - bytes.begin()));
        }
    }
    received_ += bytes.size();
}

std::string Reception::describe() const
{
    std::ostringstream s;
    s << bytes << " bytes, ";
    if (intact)
        s << "as sent";
    else
        s << "first wrong byte at offset " << first_mismatch;
    s << ", longest gap " << longest_gap.count() << " ms";
    return s.str();
}

bool send_pattern(Peer &peer, uint64_t seed, uint64_t total, size_t max_piece, Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    Pattern pattern(seed);
    std::mt19937_64 sizes(seed ^ 0x5eedf00dull);
    std::uniform_int_distribution<size_t> size(1, max_piece);
    std::vector<char> buf(max_piece);
    for (uint64_t sent = 0; sent < total;) {
        size_t n = size_t(std::min<uint64_t>(size(sizes), total - sent));
        pattern.fill(buf.data(), n);
        Ms left = ms_until(deadline);
        if (left.count() <= 0 || !peer.send_all(std::string_view(buf.data(), n), left))
            return false;
        sent += n;
    }
    return true;
}

Reception receive_pattern(Peer &peer, uint64_t seed, uint64_t stop_at, Ms timeout, Ms quiet)
{
    const auto deadline = Clock::now() + timeout;
    Verifier verifier(seed);
    Gaps gaps;
    while (verifier.received() < stop_at) {
        Ms left = std::min(ms_until(deadline), quiet);
        if (left.count() <= 0)
            break;
        std::string piece = peer.recv_some(left);
        if (piece.empty())
            break;
        gaps.mark();
        verifier.take(piece);
    }
    Reception r;
    r.longest_gap = gaps.longest();
    r.bytes = verifier.received();
    r.intact = verifier.intact();
    r.first_mismatch = verifier.first_mismatch();
    return r;
}

int open_descriptors(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (access(dir.c_str(), R_OK) != 0)
        return -1;
    return int(entries(dir).size());
}

int sockets_on_port(pid_t pid, int port)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (access(dir.c_str(), R_OK) != 0)
        return -1;
    std::set<unsigned long> on_port = tcp_inodes_on_port(port);
    int count = 0;
    for (const std::string &fd : entries(dir)) {
        unsigned long inode = 0;
        if (std::sscanf(link_target(dir + "/" + fd).c_str(), "socket:[%lu]", &inode) == 1 &&
            on_port.count(inode) != 0)
            count++;
    }
    return count;
}

pid_t wineserver_of(const std::string &prefix)
{
    struct stat st;
    if (stat(prefix.c_str(), &st) != 0)
        return -1;
    char name[64];
    std::snprintf(name, sizeof name, "/server-%llx-%llx", (unsigned long long)st.st_dev,
                  (unsigned long long)st.st_ino);
    for (const std::string &entry : entries("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string cwd = link_target("/proc/" + entry + "/cwd");
        if (cwd.size() < std::strlen(name) ||
            cwd.compare(cwd.size() - std::strlen(name), std::string::npos, name) != 0)
            continue;
        std::ifstream comm("/proc/" + entry + "/comm");
        std::string command;
        std::getline(comm, command);
        if (command.rfind("wineserver", 0) == 0)
            return pid_t(std::stol(entry));
    }
    return -1;
}

static bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    f.close();
    return bool(f);
}

// Mounts a file holding text over target, seen in this mount namespace only.
static bool mount_text(const std::string &target, const std::string &text, std::string *why)
{
    char dir[] = "/tmp/chat-private-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *why = std::string("mkdtemp: ") + strerror(errno);
        return false;
    }
    std::string file = std::string(dir) + "/file";
    bool ok = write_file(file, text);
    if (ok && mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == -1) {
        *why = "mount " + target + ": " + strerror(errno);
        ok = false;
    }
    // The mount holds the file; the names can go at once.
    unlink(file.c_str());
    rmdir(dir);
    return ok;
}

static bool loopback_up(std::string *why)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    bool ok = s != -1 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (!ok)
        *why = std::string("loopback up: ") + strerror(errno);
    if (s != -1)
        close(s);
    return ok;
}

bool enter_private_network(std::string *why)
{
    if (geteuid() != 0) {
        *why = "a private network namespace needs root";
        return false;
    }
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) == -1) {
        *why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        *why = std::string("mount --make-rprivate /: ") + strerror(errno);
        return false;
    }
    if (!loopback_up(why) || !mount_text("/etc/hosts", "127.0.0.1\tlocalhost\n", why))
        return false;
    // Without the file the resolver asks 127.0.0.1 all the same.
    return access("/etc/resolv.conf", F_OK) == -1 ||
           mount_text("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
                      why);
}

bool use_network_packets(int mtu, std::string *why)
{
    struct {
        struct nlmsghdr h;
        struct ifinfomsg i;
        char attrs[2 * RTA_SPACE(sizeof(unsigned))];
    } req;
    memset(&req, 0, sizeof req);
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.i);
    req.h.nlmsg_type = RTM_NEWLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.i.ifi_family = AF_UNSPEC;
    req.i.ifi_index = int(if_nametoindex("lo"));
    const unsigned short types[] = {IFLA_MTU, IFLA_GSO_MAX_SIZE};
    for (unsigned short type : types) {
        struct rtattr *a = (struct rtattr *)((char *)&req + NLMSG_ALIGN(req.h.nlmsg_len));
        a->rta_type = type;
        a->rta_len = RTA_LENGTH(sizeof(unsigned));
        unsigned value = unsigned(mtu);
        memcpy(RTA_DATA(a), &value, sizeof value);
        req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);
    }
    int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    struct {
        struct nlmsghdr h;
        struct nlmsgerr e;
    } reply;
    bool ok = s != -1 && send(s, &req, req.h.nlmsg_len, 0) == ssize_t(req.h.nlmsg_len) &&
              recv(s, &reply, sizeof reply, 0) >= ssize_t(sizeof reply) &&
              reply.h.nlmsg_type == NLMSG_ERROR;
    if (ok && reply.e.error != 0) {
        errno = -reply.e.error;
        ok = false;
    }
    if (!ok)
        *why = std::string("lo mtu and segment size: ") + strerror(errno);
    if (s != -1)
        close(s);
    return ok;
}

bool set_local_port_range(int low, int high)
{
    return write_file("/proc/sys/net/ipv4/ip_local_port_range",
                      std::to_string(low) + " " + std::to_string(high) + "\n");
}

bool set_tcp_buffers(int bytes)
{
    std::string b = std::to_string(bytes);
    std::string sizes = b + " " + b + " " + b + "\n";
    return write_file("/proc/sys/net/ipv4/tcp_rmem", sizes) &&
           write_file("/proc/sys/net/ipv4/tcp_wmem", sizes);
}

// A TCP socket bound to the IPv4 address `local`, before it connects or listens.
int bound_socket(const char *local, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, local, &a.sin_addr);
    if (bind(fd, (struct sockaddr *)&a, sizeof a) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

// A peer that connects to 127.0.0.1:port from the address `local`.
std::unique_ptr<Peer> connect_from(const char *local, int port)
{
    int fd = bound_socket(local, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd == -1 || connect(fd, (struct sockaddr *)&a, sizeof a) == -1) {
        if (fd != -1)
            close(fd);
        return nullptr;
    }
    return std::make_unique<Peer>(fd);
}

} // namespace harness
