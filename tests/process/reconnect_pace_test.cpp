// How fast a client tries again: never faster than once a second against a
// server that takes every connection and drops it at once, and a connect
// that never finishes is given up after 5 s for the next address.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common.h"

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

// A server that accepts every connection and closes it at once (a full
// relay, one out of descriptors, a proxy whose backend is down), counting
// the connections it took.
class DropEveryone
{
  public:
    explicit DropEveryone(std::unique_ptr<Listener> l) : listener_(std::move(l))
    {
        thread_ = std::thread([this] {
            while (!stop_) {
                auto peer = listener_->accept(Ms(50));
                if (peer)
                    taken_++;
            }
        });
    }
    ~DropEveryone()
    {
        stop_ = true;
        thread_.join();
    }
    int taken() const { return taken_; }

  private:
    std::unique_ptr<Listener> listener_;
    std::atomic<bool> stop_{false};
    std::atomic<int> taken_{0};
    std::thread thread_;
};

// An address on ::1 that drops every SYN without a word: a listener whose
// one-place accept queue is full and never accepted.  Linux drops a SYN for
// a full queue silently, so a connect there stays pending until given up.
class SilentAddress
{
  public:
    // The port of the listener; 0 if it could not be made silent.
    int open(int port)
    {
        fd_ = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        if (bind(fd_, (struct sockaddr *)&a, sizeof a) == -1 || listen(fd_, 0) == -1)
            return 0;
        // Connects fill the queue until one stays pending: the address is
        // silent from then on.
        for (int i = 0; i < 4; i++) {
            auto filler = Peer::connect(Family::v6, port, Ms(300));
            if (!filler)
                return port;
            fillers_.push_back(std::move(filler));
        }
        return 0;
    }
    ~SilentAddress()
    {
        if (fd_ != -1)
            ::close(fd_);
    }

  private:
    int fd_ = -1;
    std::vector<std::unique_ptr<Peer>> fillers_;
};

// The end of a long transcript: a hot loop writes megabytes.
std::string last_part(const std::string &s)
{
    return s.size() > 2000 ? "..." + s.substr(s.size() - 2000) : s;
}

// The CPU time of p's processes so far, in clock ticks: the program itself,
// or under Wine every Wine process that runs it (named by its port).
long ticks_of(const Program &p, const Process &proc, int port)
{
    if (!under_wine(p))
        return cpu_ticks(proc.pid());
    return usage(processes_naming(std::to_string(port))).ticks;
}

// ---------------------------------------------------------------------------
// A server that drops every newcomer at once: the client tries again at
// most about once a second, at little cost and with few warnings.  Lost
// after a connection that lived a second or more, a client of the Windows
// line tries again at once.

class ReconnectPaceTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
};

TEST_P(ReconnectPaceTest, AServerThatDropsEveryoneIsTriedAtMostOnceASecond)
{
    int port = free_port();
    auto listener = Listener::open(Family::v4, port);
    ASSERT_TRUE(listener) << last_error();
    DropEveryone server(std::move(listener));
    auto client = launch(p, {"c", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(client->expect_line(Stream::out, try_line(p, "127.0.0.1", port), start_wait(p)))
        << client->transcript();

    // Measured from its first attempt, once it is in its loop.
    const Ms window = 6000ms;
    int taken = server.taken();
    long ticks = ticks_of(p, *client, port);
    size_t written = client->err().size();
    std::this_thread::sleep_for(window);
    taken = server.taken() - taken;
    ticks = ticks_of(p, *client, port) - ticks;
    written = client->err().size() - written;

    EXPECT_TRUE(client->running()) << last_part(client->transcript());
    // Once a second at most, and a little slack for a late tick.
    EXPECT_LE(taken, window / 1000ms + 2) << last_part(client->transcript());
    // A pausing client tries every 5 s; one that tries at once, each second.
    EXPECT_GE(taken, p.does->after_loss == AfterLoss::tries_at_once ? 3 : 1)
        << last_part(client->transcript());
    EXPECT_LE(ticks, 50) << "CPU ticks in " << window.count() << " ms";
    // A warning and a try line or two each time.
    EXPECT_LE(written, size_t(400 * (window / 1000ms + 2))) << last_part(client->err());
}

TEST_P(ReconnectPaceTest, AConnectionThatLivedASecondIsTriedAgainOnItsSchedule)
{
    int port = free_port();
    auto server = Listener::open(Family::v4, port);
    ASSERT_TRUE(server) << last_error();
    auto client = launch(p, {"c", "127.0.0.1", std::to_string(port)});
    const std::string tries = try_line(p, "127.0.0.1", port);
    ASSERT_TRUE(client->expect_line(Stream::out, tries, start_wait(p))) << client->transcript();
    auto peer = server->accept(5000ms);
    ASSERT_TRUE(peer) << "the client did not connect; " << client->transcript();
    std::this_thread::sleep_for(1500ms);
    peer->close();
    auto lost = Clock::now();

    ASSERT_TRUE(client->expect_line(Stream::out, tries, 10000ms))
        << "no new attempt; " << client->transcript();
    long long waited = since(lost).count();
    if (p.does->after_loss == AfterLoss::tries_at_once) {
        EXPECT_LE(waited, 600) << "the new attempt waited";
    } else {
        EXPECT_GE(waited, p.does->reconnect_after.least.count()) << "tried again early";
        EXPECT_LE(waited, p.does->reconnect_after.most.count()) << "tried again late";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ReconnectPaceTest,
                         ::testing::ValuesIn(programs_where(reconnects)), ProgramName());

// ---------------------------------------------------------------------------
// A connect that has not finished within 5 s is given up with a warning of
// its own, and the next address is tried at once: `localhost` of the
// private hosts file is ::1, where nothing answers, then 127.0.0.1, where
// the server listens.  With no address left, the client tries again on its
// line's schedule, and gives up each connect alike.

class ConnectTimeoutTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
    SilentAddress silent;
    int port = 0;

    void SetUp() override
    {
        if (!Process::private_hosts_available())
            GTEST_SKIP() << "needs a private hosts file (root, unshare, mount)";
        port = silent.open(free_port());
        ASSERT_NE(port, 0) << "::1 could not be made silent: " << last_error();
    }

    // Started towards host, with the private hosts file.
    std::unique_ptr<Process> start(const std::string &host)
    {
        SpawnOptions opt;
        opt.private_hosts = true;
        return launch(p, {"c", host, std::to_string(port)}, opt);
    }

    // The warning of a connect given up after 5 s.
    std::string timeout_warning(const std::string &host) const
    {
        return "^WW .*connect fail to " + literal(host) + " port " + std::to_string(port) +
               " socket [0-9]+.*: Connection timed out$";
    }
};

TEST_P(ConnectTimeoutTest, AnAddressThatNeverAnswersGivesWayToTheNextIn5Seconds)
{
    auto live = Listener::open(Family::v4, port);
    ASSERT_TRUE(live) << last_error();
    auto client = start("localhost");
    ASSERT_TRUE(client->expect_line(Stream::out, try_line(p, "localhost", port), start_wait(p)))
        << client->transcript();
    auto ready = Clock::now();

    auto peer = live->accept(10000ms);
    ASSERT_TRUE(peer) << "the live address was not reached; " << client->transcript();
    long long waited = since(ready).count();
    EXPECT_GE(waited, 4500) << "given up early";
    EXPECT_LE(waited, 6500) << "given up late";
    EXPECT_TRUE(client->expect_line(Stream::err, timeout_warning("localhost"), 1000ms))
        << client->err();
    // ::1, then 127.0.0.1 (its line may come just after the connection).
    EXPECT_TRUE(client->expect_line(Stream::out, try_line(p, "localhost", port), 1000ms))
        << client->out();
    EXPECT_EQ(client->count_lines(Stream::out, try_line(p, "localhost", port)), 2) << client->out();
    EXPECT_TRUE(client->running()) << client->transcript();
}

TEST_P(ConnectTimeoutTest, TheLastAddressIsGivenUpAndTriedAgainOnSchedule)
{
    auto client = start("::1");
    const std::string tries = try_line(p, "::1", port);
    ASSERT_TRUE(client->expect_line(Stream::out, tries, start_wait(p))) << client->transcript();
    auto ready = Clock::now();

    ASSERT_TRUE(client->expect_line(Stream::err, timeout_warning("::1"), 7000ms))
        << client->transcript();
    long long waited = since(ready).count();
    EXPECT_GE(waited, 4500) << "given up early";
    EXPECT_LE(waited, 6500) << "given up late";
    auto given_up = Clock::now();

    ASSERT_TRUE(client->expect_line(Stream::out, tries, p.does->reconnect_after.most + 1000ms))
        << "not tried again; " << client->transcript();
    EXPECT_LE(since(given_up).count(), (p.does->reconnect_after.most + 100ms).count())
        << "tried again late";
    // The second connect is given up alike, by the one timer re-armed.
    ASSERT_TRUE(client->expect_line(Stream::err, timeout_warning("::1"), 7000ms))
        << client->transcript();
    EXPECT_TRUE(client->running()) << client->transcript();
}

INSTANTIATE_TEST_SUITE_P(Programs, ConnectTimeoutTest,
                         ::testing::ValuesIn(programs_where(reconnects)), ProgramName());

} // namespace
} // namespace harness
