/*
 * Makes the stress tests' seeded traffic, checks it on arrival and shapes the kernel network they
 * run in. send_pattern and receive_pattern each derive the same byte stream from the seed, so the
 * two ends share nothing else. The network functions act on the namespace the caller is in at that
 * moment, so enter_private_network has to come before the ones that set packet size, ports or
 * buffers if the machine's own settings are to stay untouched. Setup functions report failure by
 * their return value, while the expect functions record test failures themselves.
 */
#include "stress.h"

#include "common.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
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

// The cast drops fractions of a millisecond, so 0.9 ms left counts as 0; callers take zero and
// negative alike as expired.
Ms ms_until(Clock::time_point t)
{
    return std::chrono::duration_cast<Ms>(t - Clock::now());
}

} // namespace

uint64_t run_seed()
{
    // Initialised once per process, so a random seed stays the same for every later caller.
    static const uint64_t seed = [] {
        const char *given = std::getenv("CHAT_STRESS_SEED");
        // An empty variable counts as unset.
        if (given != nullptr && *given != '\0')
            return uint64_t(std::strtoull(given, nullptr, 10));
        // random_device gives 32 bits a call, so two draws fill the 64.
        return (uint64_t(std::random_device{}()) << 32) | std::random_device{}();
    }();
    return seed;
}

void expect_orderly_end(Process &proc)
{
    auto st = proc.wait_exit(Ms(5000));
    // A failed ASSERT leaves this function only; the calling test runs on unless it checks for the
    // failure.
    ASSERT_TRUE(st) << "still running; " << proc.transcript();
    EXPECT_TRUE(st->exited && st->code == 1) << st->describe();
}

void expect_found_by(Process &client, int port, Ms within)
{
    std::unique_ptr<Listener> server = Listener::open(Family::v4, port);
    ASSERT_TRUE(server) << "the port is still held: " << last_error();
    std::unique_ptr<Peer> peer = server->accept(within);
    ASSERT_TRUE(peer) << client.transcript();
    ASSERT_TRUE(peer->send_all("at last\n"));
    EXPECT_TRUE(client.expect_line(Stream::out, "^at last$")) << client.transcript();
}

std::string first_difference(const std::string &got, const std::string &sent)
{
    // When one string is the start of the other, i stops at the shorter length: "abc" against
    // "abcd" differs at byte 3, and the shorter side's hex is empty.
    size_t i = 0;
    while (i < got.size() && i < sent.size() && got[i] == sent[i])
        i++;
    auto hex = [i](const std::string &s) {
        std::string h;
        char b[4];
        for (size_t k = i; k < s.size() && k < i + 16; k++) {
            // Two digits, a space and the NUL fill b exactly. Without the cast a negative char
            // would widen to ffffff.. and be cut off.
            std::snprintf(b, sizeof b, "%02x ", (unsigned char)s[k]);
            h += b;
        }
        return h;
    };
    return "first difference at byte " + std::to_string(i) + " of " + std::to_string(sent.size()) +
           " sent, " + std::to_string(got.size()) + " arrived; arrived: " + hex(got) +
           "| sent: " + hex(sent);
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
    // Sizes come from a generator of their own, so drawing them takes nothing from the pattern and
    // the receiver need not know how the stream was cut.
    std::mt19937_64 sizes(seed ^ 0x5eedf00dull);
    std::uniform_int_distribution<size_t> size(1, max_piece);
    std::vector<char> buf(max_piece);
    for (uint64_t sent = 0; sent < total;) {
        // The last piece is trimmed to fit: with 900 of 1000 bytes sent, a draw of 300 gives 100.
        size_t n = size_t(std::min<uint64_t>(size(sizes), total - sent));
        pattern.fill(buf.data(), n);
        // Worked out anew for each piece, so the timeout bounds the whole transfer and not each
        // send.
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
        // The nearer limit wins: 3 s before the deadline, a quiet of 10 s waits only 3 s.
        Ms left = std::min(ms_until(deadline), quiet);
        if (left.count() <= 0)
            break;
        std::string piece = peer.recv_some(left);
        if (piece.empty())
            break;
        // Only arrivals are marked, so a silence that ends the loop is not part of longest_gap.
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

static bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    // Closing flushes the buffered text, so a write the kernel refuses, as /proc files may, shows
    // in the stream state only after this.
    f.close();
    return bool(f);
}

// Mounts a file holding text over target, seen in this mount namespace only.
static bool mount_text(const std::string &target, const std::string &text, std::string *why)
{
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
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
    // rmdir takes only an empty directory, hence after the unlink.
    rmdir(dir);
    return ok;
}

// A new network namespace starts with its loopback down. The socket is only a handle for the
// ioctls.
static bool loopback_up(std::string *why)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, "lo");
    bool ok = s != -1 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    // Added to the flags just read, so the interface's other flags are kept.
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
    // The new mount namespace inherits how mounts propagate. Where / is shared, the bind mounts
    // below would show up in the rest of the system, so this has to precede them.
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
    // Header and ifinfomsg make 32 bytes, and each attribute in the loop adds 8: 32, 40, 48. The
    // running length is also the offset where the next attribute goes.
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.i);
    req.h.nlmsg_type = RTM_NEWLINK;
    // NLM_F_ACK makes the kernel answer success too, as an NLMSG_ERROR message with error 0;
    // without it the recv below would wait for a reply that never comes.
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    req.i.ifi_family = AF_UNSPEC;
    req.i.ifi_index = int(if_nametoindex("lo"));
    // The MTU alone is not enough: with segmentation offload TCP hands loopback buffers larger
    // than the MTU, up to the GSO limit.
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
        // The kernel reports a negated errno, so -1 becomes EPERM for the message below.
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
    // The fields are minimum, default and maximum; with all three equal, the kernel's automatic
    // tuning has no room to grow a buffer.
    std::string sizes = b + " " + b + " " + b + "\n";
    // If the second write fails, the receive sizes already set stay in force.
    return write_file("/proc/sys/net/ipv4/tcp_rmem", sizes) &&
           write_file("/proc/sys/net/ipv4/tcp_wmem", sizes);
}

} // namespace harness
