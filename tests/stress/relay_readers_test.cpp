// Every server with readers of every kind beside a sender that streams as
// fast as it can: a reader that reads steadily but slowly is never cut off
// and gets every byte; peers that read nothing are dropped after about a
// second in all, however many there are, and their slots are free at once,
// whether or not they ever close their end.
#include "common.h"
#include "stress.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// A reader that takes at most `per_tick` bytes every 100 ms.  The slowest
// needs packets as a real network's (use_network_packets): on plain
// loopback its kernel keeps its window shut while it reads a whole receive
// buffer of the default size, and it is rightly seen to take nothing for
// over a second.  Where the test cannot have such packets, that reader has
// a receive buffer a quarter of a second holds (16 KiB, which the system
// counts twice).
struct Rate {
    const char *name;
    uint64_t per_tick;
    bool needs_network_packets;
};

const Rate rates[] = {
    {"2MBps", 200 * KiB, false},
    {"640KBps", 64 * KiB, false},
    {"150KBps", 15 * KiB, false},
    {"100KBps", 10 * KiB, true},
};

// Reads the seed's pattern from peer at the rate for `slow`, each tick what
// is there of its share; the longest wait for bytes.
Ms read_at_rate(Peer &peer, Verifier &verifier, const Rate &rate, Ms slow)
{
    std::string buf(rate.per_tick, '\0');
    const auto start = Clock::now();
    auto tick = start;
    Gaps gaps;
    gaps.mark(); // the start of the wait
    while (since(start) < slow) {
        for (uint64_t taken = 0; taken < rate.per_tick;) {
            ssize_t n = ::recv(peer.fd(), &buf[0], rate.per_tick - taken, MSG_DONTWAIT);
            if (n <= 0)
                break;
            gaps.mark();
            taken += uint64_t(n);
            verifier.take(std::string_view(buf.data(), size_t(n)));
        }
        tick += Ms(100);
        std::this_thread::sleep_until(tick);
    }
    return gaps.longest_until_now();
}

// Streams the seed's pattern from peer in 64 KiB pieces until stop is set
// or a send fails; the bytes sent.
uint64_t stream_until(Peer &peer, uint64_t seed, const std::atomic<bool> &stop)
{
    Pattern pattern(seed);
    std::string piece(64 * KiB, '\0');
    uint64_t sent = 0;
    while (!stop) {
        pattern.fill(&piece[0], piece.size());
        if (!peer.send_all(piece, Ms(60000)))
            break;
        sent += piece.size();
    }
    return sent;
}

class RelayReadersTest : public SeededTest
{
  protected:
    std::string handle_line(const std::string &rest) const
    {
        return "^II " + literal(p.texts->server_handle) + ": " + rest + "$";
    }
    std::string warning() const { return "^WW send: " + literal(p.does->send_timeout) + "$"; }

    // Connects up to n peers with a tiny receive buffer that never read,
    // beside the sender and the reader; stops at the first one the server
    // has no room for (under Wine the handle values run out first).
    void join_stuck(Server &s, int n, std::vector<Member> &stuck)
    {
        for (int i = 0; i < n; i++) {
            Member m;
            m.peer = Peer::connect(Family::v4, s.port, scaled(Ms(5000)), 4096);
            ASSERT_TRUE(m.peer) << "stuck peer " << i << ": " << last_error();
            auto line = s.proc->expect_line(
                Stream::out,
                handle_line("new connection " + literal(peer_text(p)) + " on socket ([0-9]+)"),
                scaled(Ms(5000)));
            ASSERT_TRUE(line) << "stuck peer " << i << " not announced\n" << s.proc->out();
            m.socket = std::stoll((*line)[1]);
            // The listener, the sender and the reader are in the set too.
            if (!has_room(p, m.socket, 3 + int(stuck.size()))) {
                EXPECT_TRUE(s.proc->expect_line(Stream::err,
                                                "no room for socket " + std::to_string(m.socket)))
                    << s.proc->err();
                return;
            }
            stuck.push_back(std::move(m));
        }
    }

    // Bytes streamed past the stuck peers: far more than their buffers and
    // the server's hold.  Under Wine a relay moves about 3 MB/s.
    uint64_t past_stuck() const { return under_wine(p) ? 8 * MiB : 32 * MiB; }

    // Streams past stuck peers to reader; what it got.
    Reception stream_past(Member &sender, Member &reader)
    {
        const uint64_t total = past_stuck();
        auto sent = std::async(std::launch::async, [&] {
            return send_pattern(*sender.peer, seed, total, 64 * 1024, scaled(Ms(120000)));
        });
        Reception got =
            receive_pattern(*reader.peer, seed, total, scaled(Ms(120000)), scaled(Ms(30000)));
        if (got.bytes < total)
            sender.peer->shutdown_write(); // it would wait for its deadline
        EXPECT_TRUE(sent.get());
        EXPECT_EQ(got.bytes, total) << got.describe();
        EXPECT_TRUE(got.intact) << got.describe();
        return got;
    }

    // Waits for the close line of every stuck peer; how many came.  They
    // are dropped in handle order, which need not be the order they joined.
    int closed(Server &s, const std::vector<Member> &stuck)
    {
        auto count = [&] {
            int n = 0;
            for (const Member &m : stuck)
                n += s.proc->count_lines(Stream::out, handle_line("connection closed on socket " +
                                                                  std::to_string(m.socket))) > 0;
            return n;
        };
        const auto deadline = Clock::now() + scaled(Ms(10000));
        int n = count();
        while (n < int(stuck.size()) && Clock::now() < deadline) {
            std::this_thread::sleep_for(Ms(50));
            n = count();
        }
        return n;
    }

    // The stages share the core's forward: under Wine, where every row is
    // slow, the first and the last stand for them.
    bool wine_row_left_out() const { return under_wine(p) && !stands_for_its_line(p); }

    // Where a test streams for long, the first and the last stage of each
    // line stand for the others on every build too.
    bool between_first_and_last() const { return !stands_for_its_line(p); }
};

TEST_P(RelayReadersTest, SteadyReaderBesideAFullSpeedSenderIsNeverCutOff)
{
    if (between_first_and_last())
        GTEST_SKIP() << "the first and the last stage of the line stand for the others";
    // In a network of the test's own.  Wine's sockets are made by the
    // prefix's wineserver, which stays outside it.
    std::string why = "Wine's sockets are outside the test's network";
    const bool network_packets =
        !under_wine(p) && enter_private_network(&why) && use_network_packets(1500, &why);
    if (!network_packets)
        std::printf("on plain loopback (%s)\n", why.c_str());
    for (const Rate &rate : rates) {
        SCOPED_TRACE(rate.name);
        const int rcvbuf = rate.needs_network_packets && !network_packets ? int(16 * KiB) : 0;
        Server s = start_server(p);
        Member sender = join(s, p), reader = join(s, p, Family::v4, rcvbuf);
        ASSERT_TRUE(sender.peer && reader.peer);

        std::atomic<bool> stop{false};
        auto sent =
            std::async(std::launch::async, [&] { return stream_until(*sender.peer, seed, stop); });
        Verifier verifier(seed);
        Ms longest = read_at_rate(*reader.peer, verifier, rate, Ms(5000));
        stop = true;
        // The relay has kept the reader all along, though what it buffered
        // for it could have hidden a cut.
        EXPECT_EQ(s.proc->err(), "");
        EXPECT_EQ(s.proc->count_lines(Stream::out, "connection closed"), 0) << s.proc->out();
        note_bound("slow reader's longest gap", 1000ms, longest);
        EXPECT_LT(longest.count(), 1000) << verifier.received() << " bytes read";

        // The rest at full speed: every byte the sender sent.
        uint64_t total = UINT64_MAX;
        while (verifier.received() < total) {
            if (total == UINT64_MAX && sent.wait_for(Ms(0)) == std::future_status::ready)
                total = sent.get();
            std::string piece = reader.peer->recv_some(scaled(Ms(5000)));
            if (piece.empty())
                break;
            verifier.take(piece);
        }
        if (total == UINT64_MAX) {
            sender.peer->shutdown_write(); // it would wait for its deadline
            total = sent.get();
        }
        EXPECT_EQ(verifier.received(), total) << "the reader was cut off";
        EXPECT_TRUE(verifier.intact()) << "first difference at " << verifier.first_mismatch();
        EXPECT_EQ(s.proc->err(), "");
        EXPECT_TRUE(s.proc->running());
    }
}

// Stuck peers share one deadline per chunk: 20 of them cost the reader
// about one second, not twenty.
TEST_P(RelayReadersTest, ManyStuckPeersHoldTheReaderAboutOneSecondInAll)
{
    if (wine_row_left_out())
        GTEST_SKIP() << "under Wine stages 0 and 8 stand for the others";
    constexpr int count = 20;
    Server s = start_server(p);
    Member sender = join(s, p), reader = join(s, p);
    ASSERT_TRUE(sender.peer && reader.peer);
    std::vector<Member> stuck;
    ASSERT_NO_FATAL_FAILURE(join_stuck(s, count, stuck));

    Reception got = stream_past(sender, reader);
    note_bound("reader's longest gap beside stuck peers", 2500ms, got.longest_gap);
    EXPECT_LT(got.longest_gap.count(), 2500) << got.describe();
    RecordProperty("longest_gap_ms", int(got.longest_gap.count()));

    // One warning and one close for each, and every one of them sees its end.
    EXPECT_EQ(closed(s, stuck), count) << s.proc->out();
    EXPECT_EQ(s.proc->count_lines(Stream::err, warning()), count) << s.proc->err();
    EXPECT_EQ(s.proc->count_lines(Stream::err, ""), count) << s.proc->err();
    EXPECT_EQ(s.proc->count_lines(Stream::out, "connection closed"), count);
    for (Member &m : stuck)
        EXPECT_TRUE(m.peer->wait_eof(scaled(Ms(5000)))) << "socket " << m.socket << " left open";
}

// As many stuck peers as the server serves beside a sender and a reader (61
// in the Windows line's set, fewer under Wine, whose handle values reach
// 256 first: about 37 beside the relay's own output pipes and threads),
// none of which ever closes: once they are dropped, a newcomer is served.
TEST_P(RelayReadersTest, DroppedPeersLeaveRoomForANewcomerThoughTheyNeverClose)
{
    if (wine_row_left_out())
        GTEST_SKIP() << "under Wine stages 0 and 8 stand for the others";
    const ServeLimits limits = serve_limits(p);
    // The Windows line's set: 64 handles, the listening socket included.
    // The Linux lines: descriptors below 64, of which the standard streams,
    // the listening socket and a reserve take some.
    const int count = limits.set_capacity > 0 ? limits.set_capacity - 3 : 50;
    Server s = start_server(p);
    Member sender = join(s, p), reader = join(s, p);
    ASSERT_TRUE(sender.peer && reader.peer);
    std::vector<Member> stuck;
    ASSERT_NO_FATAL_FAILURE(join_stuck(s, count, stuck));
    ASSERT_GE(int(stuck.size()), 30) << "the server has room for too few peers";
    RecordProperty("stuck_peers", int(stuck.size()));
    const int refused = s.proc->count_lines(Stream::err, "no room");

    stream_past(sender, reader);
    EXPECT_EQ(closed(s, stuck), int(stuck.size())) << s.proc->out();

    // The stuck peers are still open at their end.
    Member newcomer = join(s, p);
    ASSERT_TRUE(newcomer.peer);
    EXPECT_TRUE(has_room(p, newcomer.socket, 3)) << "the newcomer got socket " << newcomer.socket;
    EXPECT_EQ(s.proc->count_lines(Stream::err, "no room"), refused) << s.proc->err();
    ASSERT_TRUE(reader.peer->send_all("welcome\n"));
    EXPECT_EQ(newcomer.peer->recv_exact(8, scaled(Ms(5000))), "welcome\n");
    EXPECT_TRUE(s.proc->running());
}

INSTANTIATE_TEST_SUITE_P(Programs, RelayReadersTest, ::testing::ValuesIn(programs()),
                         ProgramName());
CHAT_MARK_SUITE(bulk, RelayReadersTest);
CHAT_MARK(timed, RelayReadersTest, ManyStuckPeersHoldTheReaderAboutOneSecondInAll);
CHAT_MARK(timed, RelayReadersTest, SteadyReaderBesideAFullSpeedSenderIsNeverCutOff);

} // namespace
} // namespace harness
