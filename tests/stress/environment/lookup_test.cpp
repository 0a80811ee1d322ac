// The native line names peers and servers by reverse lookup, and its loop
// waits for the answer.  Without a name server that answers (or a
// descriptor to ask one with) the lookup fails; the program warns, names
// the address by its number and goes on.  A name server that is silent or
// slow costs the relay, and the client, about a second once, and an address
// looked up is not looked up again for a minute.  In a network of the
// test's own, 127.0.0.2 and the like are addresses no hosts file names, and
// no query leaves the machine.
#include "common.h"
#include "stress.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

class LookupTest : public PrivateNetworkTest
{
};

TEST_P(LookupTest, PeerWithoutANameIsNamedByItsNumber)
{
    Server s = start_server(p);
    ASSERT_GE(s.listen_socket, 0);
    std::unique_ptr<Peer> stranger = Peer::connect_from("127.0.0.2", s.port);
    ASSERT_TRUE(stranger) << last_error();
    ASSERT_TRUE(s.proc->expect_line(Stream::err, "^WW getnameinfo: .+$")) << s.proc->transcript();
    ASSERT_TRUE(s.proc->expect_line(Stream::out, literal(p.texts->server_handle) +
                                                     ": new connection 127\\.0\\.0\\.2 on socket"))
        << s.proc->transcript();

    // The relay goes on, for the stranger and for a peer it can name.
    Member friendly = join(s, p);
    ASSERT_TRUE(friendly.peer);
    ASSERT_TRUE(stranger->send_all("from afar\n"));
    EXPECT_EQ(friendly.peer->recv_exact(10, 5000ms), "from afar\n");
    ASSERT_TRUE(friendly.peer->send_all("welcome\n"));
    EXPECT_EQ(stranger->recv_exact(8, 5000ms), "welcome\n");
    EXPECT_TRUE(s.proc->running()) << s.proc->transcript();
    EXPECT_EQ(s.proc->count_lines(Stream::err, "."), 1) << s.proc->err();
}

TEST_P(LookupTest, ServerWithoutANameIsNamedByItsNumber)
{
    int port = free_port();
    std::unique_ptr<Listener> server = Listener::open_at("127.0.0.2", port);
    ASSERT_TRUE(server) << last_error();
    auto client = launch(p, {"c", "127.0.0.2", std::to_string(port)});
    ASSERT_TRUE(client->expect_line(Stream::err, "^WW getnameinfo: .+$")) << client->transcript();
    ASSERT_TRUE(client->expect_line(Stream::out, try_line(p, "127.0.0.2", "127.0.0.2", port)))
        << client->transcript();
    std::unique_ptr<Peer> peer = server->accept(5000ms);
    ASSERT_TRUE(peer) << "the client did not connect";
    ASSERT_TRUE(peer->send_all("hello\n"));
    EXPECT_TRUE(client->expect_line(Stream::out, "^hello$")) << client->transcript();
    EXPECT_TRUE(client->running()) << client->transcript();
}

// ---------------------------------------------------------------------------
// A name server of the test's own, on 127.0.0.1:53 of its network: it
// answers every reverse query after a delay, or never, and counts them.  The
// resolver asks it with its own default timing (five seconds, twice), as a
// machine has it.  An address 127.0.0.N is named "hN.test".

class NameServer
{
  public:
    // Answers after `delay`; never, without one.
    explicit NameServer(std::optional<Ms> delay) : delay_(delay) {}
    ~NameServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ != -1)
            close(fd_);
    }

    // False, with the reason in *why, where it cannot serve.
    bool start(std::string *why)
    {
        if (!point_resolver_here(why))
            return false;
        fd_ = bound_socket("127.0.0.1", 53, Transport::udp);
        if (fd_ == -1) {
            *why = last_error();
            return false;
        }
        thread_ = std::thread([this] { serve(); });
        return true;
    }

    // The queries that have come so far.
    int queries() const { return queries_; }

  private:
    // In place of the private network's quick resolver settings (a file
    // whose name is gone, which nothing can be mounted over), the
    // resolver's defaults; without the file it has them anyway.
    static bool point_resolver_here(std::string *why)
    {
        if (access("/etc/resolv.conf", F_OK) == -1)
            return true;
        if (umount("/etc/resolv.conf") == -1) {
            *why = std::string("umount /etc/resolv.conf: ") + strerror(errno);
            return false;
        }
        char conf[] = "/tmp/chat-resolv-XXXXXX";
        int fd = mkstemp(conf);
        if (fd == -1) {
            *why = std::string("mkstemp: ") + strerror(errno);
            return false;
        }
        const char text[] = "nameserver 127.0.0.1\n";
        bool ok = write(fd, text, sizeof text - 1) == ssize_t(sizeof text - 1);
        close(fd);
        // Seen in this mount namespace alone; the mount holds the file, its
        // name can go at once.
        if (ok && mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == -1) {
            *why = std::string("mount /etc/resolv.conf: ") + strerror(errno);
            ok = false;
        }
        unlink(conf);
        return ok;
    }

    void serve()
    {
        while (!stop_) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, 50) <= 0)
                continue;
            unsigned char query[512];
            struct sockaddr_storage from;
            socklen_t fromlen = sizeof from;
            ssize_t n = recvfrom(fd_, query, sizeof query, 0, (struct sockaddr *)&from, &fromlen);
            if (n <= 0)
                continue;
            queries_++;
            if (!delay_)
                continue;
            for (auto until = Clock::now() + *delay_; !stop_ && Clock::now() < until;)
                std::this_thread::sleep_for(Ms(5));
            std::string reply = answer(query, size_t(n));
            if (!reply.empty())
                sendto(fd_, reply.data(), reply.size(), 0, (struct sockaddr *)&from, fromlen);
        }
    }

    // The reply to one query: for a reverse (PTR) query a name made of the
    // first label of the name asked about ("2" of 2.0.0.127.in-addr.arpa),
    // for any other type no record; "" for what is not a query.
    static std::string answer(const unsigned char *q, size_t n)
    {
        if (n < 12 || q[4] != 0 || q[5] != 1)
            return "";
        size_t end = 12; // past the question's name
        while (end < n && q[end] != 0)
            end += q[end] + 1;
        if (end + 5 > n || q[12] == 0)
            return "";
        const bool ptr = q[end + 1] == 0 && q[end + 2] == 12;
        const std::string label((const char *)q + 13, q[12]);
        const std::string name = "h" + label;

        std::string r((const char *)q, end + 5); // header and question
        r[2] = char(0x81);                       // a response, recursion desired
        r[3] = char(0x80);                       // recursion available, no error
        r[6] = 0;
        r[7] = ptr ? 1 : 0; // answers
        r[8] = r[9] = r[10] = r[11] = 0;
        if (!ptr)
            return r;
        r += std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x3c", 10); // PTR IN, 60 s
        std::string rdata = char(name.size()) + name + "\x04test" + '\0';
        r += char(rdata.size() >> 8);
        r += char(rdata.size() & 0xff);
        return r + rdata;
    }

    const std::optional<Ms> delay_;
    int fd_ = -1;
    std::atomic<int> queries_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class NameServerTest : public PrivateNetworkTest
{
  protected:
    std::unique_ptr<NameServer> dns;

    void serve_names(std::optional<Ms> delay)
    {
        dns = std::make_unique<NameServer>(delay);
        std::string why;
        ASSERT_TRUE(dns->start(&why)) << why;
    }

    std::string announced(const std::string &name) const
    {
        return literal(p.texts->server_handle) + ": new connection " + literal(name) +
               " on socket [0-9]+$";
    }
};

// A name server that answers, but only after 600 ms: the first stranger's
// lookup is taken as one that was not answered, and the peers after it are
// named by their numbers, without a query, while a chat goes on.  Each
// comes from an address of its own, so no name kept spares its lookup.
TEST_P(NameServerTest, SlowNameServerHoldsTheRelayOnce)
{
    ASSERT_NO_FATAL_FAILURE(serve_names(600ms));
    Server s = start_server(p);
    ASSERT_GE(s.listen_socket, 0);
    Member a = join(s, p), b = join(s, p);
    ASSERT_TRUE(a.peer && b.peer);
    ASSERT_EQ(dns->queries(), 0) << "127.0.0.1 is in the hosts file";

    // Each join, then a chunk between the two: what the joins hold the
    // relay delays the chunks.
    std::vector<std::unique_ptr<Peer>> strangers;
    Ms held{0}, longest{0};
    for (int i = 2; i <= 11; i++) {
        const std::string from = "127.0.0." + std::to_string(i);
        auto start = Clock::now();
        strangers.push_back(Peer::connect_from(from.c_str(), s.port));
        ASSERT_TRUE(strangers.back()) << last_error();
        const std::string text = "while " + from + " joins\n";
        ASSERT_TRUE(a.peer->send_all(text));
        ASSERT_EQ(b.peer->recv_exact(text.size(), 30000ms), text);
        held += since(start);
        longest = std::max(longest, since(start));
        EXPECT_TRUE(s.proc->expect_line(Stream::out, announced(from))) << s.proc->transcript();
    }
    EXPECT_LT(held, 1500ms) << "the joins held the chat " << held.count() << " ms in all";
    EXPECT_LT(longest, 1200ms) << "a chunk waited " << longest.count() << " ms";
    EXPECT_EQ(dns->queries(), 1) << "the slow name server was asked again";
    // One warning, when the numeric names began.
    EXPECT_TRUE(s.proc->expect_line(Stream::err, "^WW getnameinfo: .+$")) << s.proc->err();
    EXPECT_EQ(s.proc->count_lines(Stream::err, "."), 1) << s.proc->err();
}

// A name server that answers at once: each address is asked about once,
// however often a peer joins from it, and keeps its own name.
TEST_P(NameServerTest, AnAddressIsLookedUpOnceAMinute)
{
    ASSERT_NO_FATAL_FAILURE(serve_names(0ms));
    Server s = start_server(p);
    ASSERT_GE(s.listen_socket, 0);
    for (const char *from : {"127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(from);
        const std::string name = std::string("h") + (strrchr(from, '.') + 1) + ".test";
        for (int i = 0; i < 10; i++) {
            std::unique_ptr<Peer> peer = Peer::connect_from(from, s.port);
            ASSERT_TRUE(peer) << last_error();
            ASSERT_TRUE(s.proc->expect_line(Stream::out, announced(name))) << s.proc->transcript();
            peer->close();
            ASSERT_TRUE(s.proc->expect_line(Stream::out, ": connection closed on socket"));
        }
    }
    EXPECT_EQ(dns->queries(), 2);
    EXPECT_EQ(s.proc->err(), "");
}

// A name server that never answers holds a client about a second at its
// first attempt, and not at all at the attempts after it.  The client
// shows the address it tries once the lookup is done: the wait counts from
// its first line, once it has started, to its try line.
TEST_P(NameServerTest, SilentNameServerHoldsTheClientOnce)
{
    ASSERT_NO_FATAL_FAILURE(serve_names(std::nullopt));
    int port = free_port();
    std::unique_ptr<Listener> server = Listener::open_at("127.0.0.2", port);
    ASSERT_TRUE(server) << last_error();
    const std::string tries = try_line(p, "127.0.0.2", "127.0.0.2", port);
    auto client = launch(p, {"c", "127.0.0.2", std::to_string(port)});
    ASSERT_TRUE(client->expect_line(Stream::out, "hostname=127\\.0\\.0\\.2$"))
        << client->transcript();
    auto start = Clock::now();
    ASSERT_TRUE(client->expect_line(Stream::out, tries, 30000ms)) << client->transcript();
    EXPECT_LT(since(start), 1500ms) << "the first attempt waited " << since(start).count() << " ms";
    EXPECT_GE(dns->queries(), 1) << "the silent name server was not asked";
    std::unique_ptr<Peer> peer = server->accept(5000ms);
    ASSERT_TRUE(peer) << "the client did not connect";

    if (reconnects(p)) {
        const int asked = dns->queries();
        peer->close();
        start = Clock::now();
        ASSERT_TRUE(client->expect_line(Stream::out, tries, 30000ms)) << client->transcript();
        EXPECT_LT(since(start), p.does->reconnect_after.most)
            << "the next attempt came " << since(start).count() << " ms after the loss";
        EXPECT_EQ(dns->queries(), asked) << "the silent name server was asked again";
        EXPECT_TRUE(server->accept(5000ms)) << "the client did not connect again";
        EXPECT_TRUE(client->running()) << client->transcript();
    }
    EXPECT_TRUE(client->expect_line(Stream::err, "^WW getnameinfo: .+$")) << client->err();
    EXPECT_EQ(client->count_lines(Stream::err, "^WW getnameinfo"), 1) << client->err();
}

INSTANTIATE_TEST_SUITE_P(Programs, LookupTest, ::testing::ValuesIn(programs_where(looks_up_names)),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, NameServerTest,
                         ::testing::ValuesIn(programs_where(looks_up_names)), ProgramName());

} // namespace
} // namespace harness
