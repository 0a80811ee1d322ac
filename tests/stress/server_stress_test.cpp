// Every server under hostile load: a flood of peers, a peer that never
// reads, readers that reset in mid-stream, and random binary.  Nothing may
// crash it, cost a reading peer a byte, or freeze the relay for the others.
#include "common.h"
#include "stress.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <poll.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

constexpr uint64_t MiB = 1024 * 1024;

// Bytes each test streams through a relay.  Under Wine a relay moves about
// 3 MB/s (every socket call is a request to the wineserver), so those rows
// stream less, though still far more than the socket buffers between a
// sender and a stuck peer can hold; the last stage alone takes the whole
// 200 MB past its stuck peer (about a minute).
struct Volumes {
    uint64_t past_stuck_peer;
    uint64_t past_resets;
    uint64_t random_binary;
};

Volumes volumes(const Program &p)
{
    if (under_wine(p))
        return {last_of_its_line(p) ? 200 * MiB : 16 * MiB, 4 * MiB, 4 * MiB};
    return {200 * MiB, 64 * MiB, 16 * MiB};
}

// The peers that the other end has closed, once `want` of them have seen it
// (or at the deadline): those whose socket turned readable and then showed
// the end of the stream.
std::vector<bool> closed_by_server(const std::vector<std::unique_ptr<Peer>> &peers, size_t want,
                                   Ms timeout)
{
    const auto deadline = Clock::now() + timeout;
    std::vector<pollfd> fds;
    for (const auto &peer : peers)
        fds.push_back({peer->fd(), POLLIN, 0});
    while (Clock::now() < deadline) {
        int ready = poll(fds.data(), fds.size(), 20);
        if (ready >= 0 && size_t(ready) >= want)
            break;
    }
    std::vector<bool> closed(peers.size(), false);
    for (size_t i = 0; i < peers.size(); i++)
        if (fds[i].revents != 0)
            closed[i] = peers[i]->wait_eof(Ms(1000));
    return closed;
}

// The complete lines of a stream as it stood at one moment, so that counts
// taken from it agree while the program goes on writing.
std::vector<std::string> lines_of(const std::string &text, const std::string &newline)
{
    std::vector<std::string> lines;
    size_t start = 0, end;
    while ((end = text.find(newline, start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + newline.size();
    }
    return lines;
}

int count_matching(const std::vector<std::string> &lines, const std::string &pattern)
{
    const std::regex re(pattern);
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &line) { return std::regex_search(line, re); }));
}

// The lines that do not match pattern, for a failure message.
std::string other_lines(const std::vector<std::string> &lines, const std::string &pattern)
{
    const std::regex re(pattern);
    std::string others;
    for (const std::string &line : lines)
        if (!std::regex_search(line, re))
            others += line + "\n";
    return others;
}

// Waits for every reader, each of which wanted its own number of bytes.
// One that came up short ends the sender's stream, so that the sender gives
// up at once instead of at its deadline.
std::vector<Reception> collect(std::vector<std::future<Reception>> &readers,
                               const std::vector<uint64_t> &wanted, Peer &sender)
{
    std::vector<Reception> got;
    bool short_ = false;
    for (size_t i = 0; i < readers.size(); i++) {
        got.push_back(readers[i].get());
        short_ = short_ || got.back().bytes < wanted[i];
    }
    if (short_)
        sender.shutdown_write();
    return got;
}

class ServerStressTest : public SeededTest
{
  protected:
    std::string handle_line(const std::string &rest) const
    {
        return "^II " + literal(p.texts->server_handle) + ": " + rest + "$";
    }
    std::string closed_line(long long socket) const
    {
        return handle_line("connection closed on socket " + std::to_string(socket));
    }
    std::string new_connection_line() const
    {
        return handle_line("new connection " + literal(peer_text(p)) + " on socket ([0-9]+)");
    }

    // Joins n members to s, one after another, each announced by it.
    void join_members(Server &s, int n, std::vector<Member> &members)
    {
        for (int i = 0; i < n; i++) {
            members.push_back(join(s, p));
            ASSERT_TRUE(members.back().peer);
        }
    }

    // Waits until `pattern` has matched `n` lines of the stream.
    int wait_lines(Process &proc, Stream stream, const std::string &pattern, int n, Ms timeout)
    {
        return settles_at(n, scaled(timeout),
                          [&] { return std::min(n, proc.count_lines(stream, pattern)); });
    }
};

TEST_P(ServerStressTest, FloodOfPeersIsServedWithinItsLimitsAndLeavesNoDescriptorOpen)
{
    constexpr int flood = 70;
    Server s = start_server(p);
    ASSERT_GE(s.listen_socket, 0);
    const pid_t holder = socket_holder(p, s);
    ASSERT_GT(holder, 0) << "no process holds the sockets of " << p.name;
    // Counted once it has stopped changing: under Wine the process's
    // descriptors are Wine's too, some opened while the program starts.
    const int descriptors_before =
        steady_value(Ms(1000), scaled(Ms(10000)), [&] { return open_descriptors(s.proc->pid()); });
    ASSERT_GT(descriptors_before, 0);
    ASSERT_EQ(sockets_on_port(holder, s.port), 1) << "only the listening socket";

    // All at once, without waiting for the server: past its backlog the
    // system makes some of them try again.
    std::vector<std::unique_ptr<Peer>> peers;
    int refusals = 0;
    for (int i = 0; i < flood; i++) {
        std::unique_ptr<Peer> peer = Peer::connect(Family::v4, s.port, scaled(Ms(15000)));
        // Winsock may refuse a connection while the listen backlog is full,
        // where Linux lets the peer try again on its own: under Wine on a
        // loaded machine the twelfth peer was seen refused.  Try again.
        while (!peer && errno == ECONNREFUSED && under_wine(p) && refusals < 20 &&
               s.proc->running()) {
            refusals++;
            std::this_thread::sleep_for(Ms(100));
            peer = Peer::connect(Family::v4, s.port, scaled(Ms(15000)));
        }
        ASSERT_TRUE(peer) << "peer " << i << ": " << last_error() << " (after " << refusals
                          << " refusals)";
        peers.push_back(std::move(peer));
    }
    RecordProperty("refused_connects", refusals);

    // Each line says whether that peer was taken into the set: what
    // exceeds the limits is told by the numbers the system handed out.
    std::vector<long long> served, refused;
    for (int i = 0; i < flood; i++) {
        auto line = s.proc->expect_line(Stream::out, new_connection_line(), Ms(15000));
        ASSERT_TRUE(line) << "announced " << i << " of " << flood << " peers\n" << s.proc->out();
        long long socket = std::stoll((*line)[1]);
        (has_room(p, socket, 1 + int(served.size())) ? served : refused).push_back(socket);
    }
    ASSERT_FALSE(refused.empty()) << flood << " peers fit in the set";
    RecordProperty("served", int(served.size()));
    RecordProperty("refused", int(refused.size()));
    for (long long socket : refused)
        EXPECT_TRUE(s.proc->expect_line(Stream::err, "^WW " + literal(p.texts->server_handle) +
                                                         ": no room for socket " +
                                                         std::to_string(socket) + ", closed$"))
            << s.proc->err();

    // The refused peers, and only they, are closed at once.
    std::vector<bool> closed = closed_by_server(peers, refused.size(), scaled(Ms(5000)));
    std::vector<Peer *> members;
    for (size_t i = 0; i < peers.size(); i++)
        if (!closed[i])
            members.push_back(peers[i].get());
    ASSERT_EQ(members.size(), served.size()) << "peers left open by the server";
    EXPECT_EQ(settles_at(1 + int(served.size()), scaled(Ms(5000)),
                         [&] { return sockets_on_port(holder, s.port); }),
              1 + int(served.size()))
        << "sockets of the server's port held by process " << holder;

    // The served peers chat as usual, the first and the last of them.
    for (Peer *from : {members.front(), members.back()}) {
        std::string text = "from socket " + std::to_string(from->local_port()) + "\n";
        ASSERT_TRUE(from->send_all(text));
        std::vector<Peer *> others;
        for (Peer *m : members)
            if (m != from)
                others.push_back(m);
        std::vector<std::string> got = recv_all(others, text.size(), scaled(Ms(5000)));
        EXPECT_EQ(std::count(got.begin(), got.end(), text), long(others.size()))
            << "not every member got " << text;
    }
    ASSERT_TRUE(s.proc->running()) << s.proc->transcript();

    // Once every peer has gone, the server holds what it held before.
    peers.clear();
    std::vector<long long> gone;
    for (size_t i = 0; i < served.size(); i++) {
        auto line = s.proc->expect_line(
            Stream::out, handle_line("connection closed on socket ([0-9]+)"), Ms(10000));
        ASSERT_TRUE(line) << "closed " << i << " of " << served.size() << " peers\n"
                          << s.proc->out();
        gone.push_back(std::stoll((*line)[1]));
    }
    std::sort(gone.begin(), gone.end());
    std::sort(served.begin(), served.end());
    EXPECT_EQ(gone, served);
    EXPECT_EQ(settles_at(1, scaled(Ms(5000)), [&] { return sockets_on_port(holder, s.port); }), 1)
        << "sockets of the server's port left in process " << holder;
    EXPECT_EQ(settles_at(descriptors_before, scaled(Ms(5000)),
                         [&] { return open_descriptors(s.proc->pid()); }),
              descriptors_before)
        << "descriptors of " << p.name;
    EXPECT_EQ(s.proc->count_lines(Stream::err, ""), int(refused.size())) << s.proc->err();
    EXPECT_TRUE(s.proc->running());
}

TEST_P(ServerStressTest, PeerThatNeverReadsNeitherStallsTheReaderNorCostsItAByte)
{
    const uint64_t total = volumes(p).past_stuck_peer;
    Server s = start_server(p);
    Member sender = join(s, p), reader = join(s, p);
    ASSERT_TRUE(sender.peer && reader.peer);
    // A small receive buffer, so that its window closes early.
    auto stuck = Peer::connect(Family::v4, s.port, Ms(5000), 4096);
    ASSERT_TRUE(stuck) << last_error();
    auto line = s.proc->expect_line(Stream::out, new_connection_line());
    ASSERT_TRUE(line);
    const long long stuck_socket = std::stoll((*line)[1]);

    const auto start = Clock::now();
    auto sent = std::async(std::launch::async, [&] {
        return send_pattern(*sender.peer, seed, total, 64 * 1024, scaled(Ms(120000)));
    });
    Reception got =
        receive_pattern(*reader.peer, seed, total, scaled(Ms(120000)), scaled(Ms(5000)));
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start);
    if (got.bytes < total)
        sender.peer->shutdown_write(); // it would wait for its deadline
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(got.bytes, total) << got.describe();
    EXPECT_TRUE(got.intact) << got.describe();
    note_bound("reader's longest gap", 1500ms, got.longest_gap);
    EXPECT_LT(got.longest_gap.count(), 1500) << got.describe();
    RecordProperty("stream_ms", int(took.count()));
    RecordProperty("longest_gap_ms", int(got.longest_gap.count()));

    // One forward gave up; the stuck peer was closed then, on every line,
    // though it never closes its end: one warning in all, however long the
    // stream.
    const std::string warning = "^WW send: " + literal(p.does->send_timeout) + "$";
    EXPECT_TRUE(s.proc->expect_line(Stream::out, closed_line(stuck_socket)));
    const std::string err = s.proc->err();
    const std::vector<std::string> lines = lines_of(err, p.err_newline());
    EXPECT_EQ(count_matching(lines, warning), 1) << err.substr(0, 2000);
    EXPECT_EQ(lines.size(), 1u) << "other warnings:\n" << other_lines(lines, warning);
    EXPECT_TRUE(stuck->wait_eof(Ms(5000))) << "the server did not close the stuck peer";

    // The two that read are still relayed, both ways.
    ASSERT_TRUE(reader.peer->send_all("still relayed\n"));
    EXPECT_EQ(sender.peer->recv_exact(14, scaled(Ms(5000))), "still relayed\n");
    EXPECT_TRUE(s.proc->running()) << s.proc->err();
}

TEST_P(ServerStressTest, ReadersThatResetMidStreamLeaveTheOthersIntact)
{
    constexpr int readers = 16, resetting = 4;
    const uint64_t total = volumes(p).past_resets;
    Server s = start_server(p);
    Member sender = join(s, p);
    ASSERT_TRUE(sender.peer);
    std::vector<Member> members;
    ASSERT_NO_FATAL_FAILURE(join_members(s, readers, members));

    // Which readers reset, and after how many bytes, follows the seed.
    std::mt19937_64 rng(seed);
    std::vector<uint64_t> stop_at(readers, total);
    std::vector<int> order(readers);
    for (int i = 0; i < readers; i++)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::uniform_int_distribution<uint64_t> moment(1, total - 1);
    for (int i = 0; i < resetting; i++)
        stop_at[order[i]] = moment(rng);

    const auto start = Clock::now();
    auto sent = std::async(std::launch::async, [&] {
        return send_pattern(*sender.peer, seed, total, 64 * 1024, scaled(Ms(120000)));
    });
    std::vector<std::future<Reception>> receptions;
    for (int i = 0; i < readers; i++) {
        Peer *peer = members[i].peer.get();
        bool resets = stop_at[i] < total;
        receptions.push_back(std::async(std::launch::async, [=] {
            Reception r =
                receive_pattern(*peer, seed, stop_at[i], scaled(Ms(120000)), scaled(Ms(5000)));
            if (resets)
                peer->reset();
            return r;
        }));
    }
    std::vector<Reception> got = collect(receptions, stop_at, *sender.peer);
    EXPECT_TRUE(sent.get());
    RecordProperty("stream_ms", int(std::chrono::duration_cast<Ms>(Clock::now() - start).count()));
    for (int i = 0; i < readers; i++) {
        const Reception &r = got[i];
        EXPECT_TRUE(r.intact) << "reader " << i << ": " << r.describe();
        EXPECT_GE(r.bytes, stop_at[i]) << "reader " << i << " was cut off: " << r.describe();
    }

    // One close for each reset peer, none for the others.
    for (int i = 0; i < resetting; i++) {
        std::string closed = closed_line(members[order[i]].socket);
        EXPECT_EQ(wait_lines(*s.proc, Stream::out, closed, 1, Ms(5000)), 1) << s.proc->out();
        EXPECT_EQ(s.proc->count_lines(Stream::out, closed), 1) << s.proc->out();
    }
    EXPECT_EQ(s.proc->count_lines(Stream::out, "connection closed"), resetting) << s.proc->out();
    const std::vector<std::string> warnings = lines_of(s.proc->err(), p.err_newline());
    EXPECT_EQ(count_matching(warnings, "^WW send: "), int(warnings.size())) << s.proc->err();
    ASSERT_TRUE(s.proc->running()) << s.proc->transcript();

    // A new pair chats through it.
    Member a = join(s, p), b = join(s, p);
    ASSERT_TRUE(a.peer && b.peer);
    ASSERT_TRUE(a.peer->send_all("a new pair\n"));
    EXPECT_EQ(b.peer->recv_exact(11, scaled(Ms(5000))), "a new pair\n");
    ASSERT_TRUE(b.peer->send_all("answers\n"));
    EXPECT_EQ(a.peer->recv_exact(8, scaled(Ms(5000))), "answers\n");
}

TEST_P(ServerStressTest, RandomBinaryInRandomPiecesArrivesByteExact)
{
    constexpr int receivers = 3;
    const uint64_t total = volumes(p).random_binary;
    Server s = start_server(p);
    Member sender = join(s, p);
    ASSERT_TRUE(sender.peer);
    std::vector<Member> members;
    ASSERT_NO_FATAL_FAILURE(join_members(s, receivers, members));

    const auto start = Clock::now();
    auto sent = std::async(std::launch::async, [&] {
        return send_pattern(*sender.peer, seed, total, 64 * 1024, scaled(Ms(60000)));
    });
    std::vector<std::future<Reception>> receptions;
    for (Member &m : members) {
        Peer *peer = m.peer.get();
        receptions.push_back(std::async(std::launch::async, [=] {
            return receive_pattern(*peer, seed, total, scaled(Ms(60000)), scaled(Ms(5000)));
        }));
    }
    std::vector<Reception> got =
        collect(receptions, std::vector<uint64_t>(receivers, total), *sender.peer);
    EXPECT_TRUE(sent.get());
    RecordProperty("stream_ms", int(std::chrono::duration_cast<Ms>(Clock::now() - start).count()));
    for (int i = 0; i < receivers; i++) {
        const Reception &r = got[i];
        EXPECT_EQ(r.bytes, total) << "receiver " << i << ": " << r.describe();
        EXPECT_TRUE(r.intact) << "receiver " << i << ": " << r.describe();
    }
    EXPECT_TRUE(sender.peer->quiet_for(Ms(200))) << "the sender got bytes back";
    EXPECT_EQ(s.proc->err(), "");
    EXPECT_TRUE(s.proc->running());
}

INSTANTIATE_TEST_SUITE_P(Programs, ServerStressTest, ::testing::ValuesIn(programs()),
                         ProgramName());
CHAT_MARK(timed, ServerStressTest, PeerThatNeverReadsNeitherStallsTheReaderNorCostsItAByte);
CHAT_MARK(bulk, ServerStressTest, PeerThatNeverReadsNeitherStallsTheReaderNorCostsItAByte);
CHAT_MARK(bulk, ServerStressTest, ReadersThatResetMidStreamLeaveTheOthersIntact);
CHAT_MARK(bulk, ServerStressTest, RandomBinaryInRandomPiecesArrivesByteExact);

} // namespace
} // namespace harness
