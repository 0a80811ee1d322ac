// Server mode: its lines, the relay, a busy port, and peers that misbehave.
#include "common.h"

#include <atomic>
#include <future>
#include <thread>

namespace harness
{
namespace
{

class ServerTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();

    std::string handle_line(const std::string &rest)
    {
        return "^II " + literal(p.texts->server_handle) + ": " + rest + "$";
    }
};

TEST_P(ServerTest, AnnouncesItsEndpointPeersAndClosedPeers)
{
    Server s = start_server(p);
    ASSERT_TRUE(s.listen_socket >= 0);
    EXPECT_EQ(s.proc->count_lines(Stream::out, "^II " + literal(p.texts->server_open) +
                                                   ": port=" + std::to_string(s.port) +
                                                   " hostname=" + literal(s.host) + "$"),
              1)
        << s.proc->out();

    Member a = join(s, p);
    Member b = join(s, p);
    ASSERT_TRUE(a.peer && b.peer);
    EXPECT_GT(a.socket, s.listen_socket);
    EXPECT_NE(a.socket, b.socket);

    a.peer->close();
    EXPECT_TRUE(s.proc->expect_line(
        Stream::out, handle_line("connection closed on socket " + std::to_string(a.socket))));
    // Closed, not only announced (the line comes just before the close): of
    // the port's sockets, the listening one and b's are left.
    EXPECT_EQ(settles_at(2, 5000ms * p.time_factor(),
                         [&] { return sockets_on_port(socket_holder(p, s), s.port); }),
              2);
    // The number is free again and goes to the next peer, where the system
    // hands out the lowest free number.  Under Wine the program's own
    // output threads take handles too, and may take that one first.
    Member c = join(s, p);
    if (!under_wine(p)) {
        EXPECT_EQ(c.socket, a.socket);
    }
    EXPECT_EQ(s.proc->err(), "");
}

TEST_P(ServerTest, RelaysEachChunkToEveryOtherPeerOnly)
{
    Server s = start_server(p, "127.0.0.1");
    Member a = join(s, p), b = join(s, p), c = join(s, p);
    ASSERT_TRUE(a.peer && b.peer && c.peer);

    ASSERT_TRUE(a.peer->send_all("hello from a\n"));
    auto got = recv_all({b.peer.get(), c.peer.get()}, 13, 5000ms);
    EXPECT_EQ(got[0], "hello from a\n");
    EXPECT_EQ(got[1], "hello from a\n");

    // Binary, NUL bytes and no newline, from another sender.
    std::string bin = binary(1000, 7);
    ASSERT_TRUE(b.peer->send_all(bin));
    got = recv_all({a.peer.get(), c.peer.get()}, bin.size(), 5000ms);
    EXPECT_TRUE(got[0] == bin) << "a got " << got[0].size() << " bytes, not the ones sent";
    EXPECT_TRUE(got[1] == bin) << "c got " << got[1].size() << " bytes, not the ones sent";

    // Nothing ever comes back to a sender.
    EXPECT_TRUE(a.peer->quiet_for(300ms));
    EXPECT_TRUE(b.peer->quiet_for(0ms));
    EXPECT_TRUE(c.peer->quiet_for(0ms));
}

TEST_P(ServerTest, BurstArrivesIntactAndComplete)
{
    Server s = start_server(p);
    Member a = join(s, p), b = join(s, p), c = join(s, p);
    ASSERT_TRUE(a.peer && b.peer && c.peer);
    std::string burst = binary(100 * 1024, 3);
    auto sent = std::async(std::launch::async, [&] { return a.peer->send_all(burst); });
    auto got = recv_all({b.peer.get(), c.peer.get()}, burst.size(), 10000ms);
    EXPECT_TRUE(sent.get());
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(got[i].size(), burst.size()) << "peer " << i;
        EXPECT_TRUE(got[i] == burst) << "peer " << i << " got other bytes";
    }
    EXPECT_TRUE(a.peer->quiet_for(200ms)) << "the sender got its own bytes back";
}

TEST_P(ServerTest, SinglePeerIsServedWithoutWarnings)
{
    Server s = start_server(p);
    Member a = join(s, p);
    ASSERT_TRUE(a.peer);
    ASSERT_TRUE(a.peer->send_all("anyone there?\n"));
    EXPECT_TRUE(a.peer->quiet_for(300ms));
    EXPECT_EQ(s.proc->err(), "");
    EXPECT_TRUE(s.proc->running());
}

TEST_P(ServerTest, BusyPortEndsOnTheBindCheck)
{
    Server first = start_server(p);
    ASSERT_TRUE(first.listen_socket >= 0);
    std::vector<std::string> args = {"s", std::to_string(first.port)};
    if (p.does->server_needs_host)
        args.push_back(first.host);
    auto second = launch(p, args);
    auto st = second->wait_exit(5000ms);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited && st->code == 1) << st->describe();
    // Winsock refuses a port in use to a socket that asked to reuse it as a
    // lack of permission.
    EXPECT_TRUE(second->expect_line(Stream::err, "^WW bind: " + literal(p.does->port_in_use) + "$"))
        << second->err();
    EXPECT_TRUE(second->expect_line(Stream::err,
                                    check_report(p, p.texts->server_open, p.texts->bind_check)))
        << second->err();
    EXPECT_EQ(second->count_lines(Stream::out, "listen on socket"), 0);
    // The first server is unharmed.
    Member a = join(first, p);
    EXPECT_TRUE(a.peer);
}

TEST_P(ServerTest, SurvivesAPeerThatResetsWhileDataIsForwardedToIt)
{
    Server s = start_server(p);
    Member a = join(s, p), b = join(s, p), c = join(s, p);
    ASSERT_TRUE(a.peer && b.peer && c.peer);
    std::string stream = binary(4 * 1024 * 1024, 11);

    auto sent = std::async(std::launch::async, [&] { return a.peer->send_all(stream, 20000ms); });
    auto got =
        std::async(std::launch::async, [&] { return b.peer->recv_exact(stream.size(), 20000ms); });
    // c reads a little, then resets in mid-stream.
    EXPECT_FALSE(c.peer->recv_exact(64 * 1024, 5000ms).empty());
    c.peer->reset();

    EXPECT_TRUE(sent.get());
    std::string received = got.get();
    EXPECT_EQ(received.size(), stream.size());
    EXPECT_TRUE(received == stream) << "b did not get the stream intact";
    EXPECT_TRUE(s.proc->expect_line(
        Stream::out, handle_line("connection closed on socket " + std::to_string(c.socket))));
    ASSERT_TRUE(s.proc->running()) << s.proc->err();

    // New peers are still served.
    Member d = join(s, p);
    ASSERT_TRUE(d.peer);
    ASSERT_TRUE(d.peer->send_all("still here\n"));
    EXPECT_EQ(a.peer->recv_exact(11, 5000ms), "still here\n");
}

TEST_P(ServerTest, PeerBeyondTheSetIsAnnouncedWarnedAndClosed)
{
    // Which limit comes first depends on the numbers the system hands out
    // (descriptors count up from 4; Wine's handles from near 48 in steps
    // of 4), so each peer's fate is read from the number its line shows.
    Server s = start_server(p);
    ASSERT_GE(s.listen_socket, 0);
    std::vector<Member> members;
    Member extra;
    for (;;) {
        Member m = join(s, p);
        ASSERT_TRUE(m.peer);
        if (!has_room(p, m.socket, 1 + int(members.size()))) {
            extra = std::move(m);
            break;
        }
        members.push_back(std::move(m));
        ASSERT_LT(members.size(), 300u) << "served more peers than any limit allows";
    }
    auto no_room = [&](long long socket) {
        return "^WW " + literal(p.texts->server_handle) + ": no room for socket " +
               std::to_string(socket) + ", closed$";
    };
    EXPECT_TRUE(s.proc->expect_line(Stream::err, no_room(extra.socket))) << s.proc->err();
    EXPECT_TRUE(extra.peer->wait_eof(5000ms)) << "the extra peer was not closed";

    // The server goes on relaying among the peers it watches.
    ASSERT_TRUE(members.front().peer->send_all("first to last\n"));
    EXPECT_EQ(members.back().peer->recv_exact(14, 5000ms), "first to last\n");

    // A member that leaves makes room again, where the next peer gets the
    // number it freed: the system hands out the lowest free one.  Under Wine
    // the program's own output threads take handles too, and a pending read
    // of theirs soon holds the freed one; the next peer then gets a number
    // past the limit and is turned away as above.
    long long gone = members.front().socket;
    members.front().peer->close();
    ASSERT_TRUE(s.proc->expect_line(
        Stream::out, handle_line("connection closed on socket " + std::to_string(gone))));
    Member next = join(s, p);
    ASSERT_TRUE(next.peer);
    const bool room = has_room(p, next.socket, int(members.size()));
    if (!under_wine(p)) {
        ASSERT_TRUE(room) << "the next peer got socket " << next.socket;
    }
    if (room) {
        ASSERT_TRUE(next.peer->send_all("made room\n"));
        EXPECT_EQ(members.back().peer->recv_exact(10, 5000ms), "made room\n");
    } else {
        EXPECT_TRUE(s.proc->expect_line(Stream::err, no_room(next.socket))) << s.proc->err();
        EXPECT_TRUE(next.peer->wait_eof(5000ms)) << "the next peer was not closed";
    }
    EXPECT_EQ(s.proc->count_lines(Stream::err, "no room"), room ? 1 : 2) << s.proc->err();
    ASSERT_TRUE(s.proc->running());
}

TEST_P(ServerTest, PeerThatStopsReadingDoesNotStallTheOthers)
{
    Server s = start_server(p);
    Member sender = join(s, p), reader = join(s, p);
    ASSERT_TRUE(sender.peer && reader.peer);
    auto stuck = Peer::connect(Family::v4, s.port, 5000ms);
    ASSERT_TRUE(stuck);
    auto line =
        s.proc->expect_line(Stream::out, handle_line("new connection " + literal(peer_text(p)) +
                                                     " on socket ([0-9]+)"));
    ASSERT_TRUE(line);
    std::string stuck_socket = (*line)[1];

    // Far more than the stuck peer's buffers and the server's can hold.
    std::string stream = binary(32 * 1024 * 1024, 5);
    auto sent =
        std::async(std::launch::async, [&] { return sender.peer->send_all(stream, 60000ms); });

    // Read everything, timing the longest wait, the one for the first
    // arrival included.
    std::string received;
    Gaps gaps;
    gaps.mark();
    while (received.size() < stream.size()) {
        std::string piece = reader.peer->recv_some(5000ms);
        if (piece.empty())
            break;
        gaps.mark();
        received += piece;
    }
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(received.size(), stream.size());
    EXPECT_TRUE(received == stream) << "the reader did not get the stream intact";
    note_bound("reader's longest gap", 1500ms, gaps.longest());
    EXPECT_LT(gaps.longest().count(), 1500) << "the reader waited too long";

    // One warning, and the stuck peer is closed at once on every line,
    // whether or not it ever closes its end.
    const std::string warning = "^WW send: " + literal(p.does->send_timeout) + "$";
    EXPECT_TRUE(s.proc->expect_line(Stream::err, warning)) << s.proc->err();
    EXPECT_TRUE(s.proc->expect_line(
        Stream::out, handle_line("connection closed on socket " + stuck_socket), 5000ms));
    ASSERT_TRUE(sender.peer->send_all("more\n"));
    EXPECT_EQ(reader.peer->recv_exact(5, 5000ms), "more\n");
    EXPECT_EQ(s.proc->count_lines(Stream::err, "^WW send: "), 1) << s.proc->err();
    EXPECT_TRUE(stuck->wait_eof(5000ms)) << "the server did not close the stuck peer";
}

TEST_P(ServerTest, ServesIpv6Peers)
{
    // A server that looks up the name of every peer.
    SpawnOptions opt;
    opt.private_hosts = p.does->looks_up_names;
    if (opt.private_hosts && !Process::private_hosts_available())
        GTEST_SKIP() << "needs a private hosts file, so that ::1 is looked up locally";
    Server s = start_server(p, "::1", opt);
    ASSERT_TRUE(s.listen_socket >= 0);
    EXPECT_EQ(s.proc->count_lines(Stream::out, "port=" + std::to_string(s.port) + " hostname=::1$"),
              1);
    Member a = join(s, p, Family::v6), b = join(s, p, Family::v6);
    ASSERT_TRUE(a.peer && b.peer);
    ASSERT_TRUE(a.peer->send_all("over v6\n"));
    EXPECT_EQ(b.peer->recv_exact(8, 5000ms), "over v6\n");
    EXPECT_FALSE(Peer::connect(Family::v4, s.port, 1000ms)) << "bound to ::1 only";
}

INSTANTIATE_TEST_SUITE_P(Programs, ServerTest, ::testing::ValuesIn(programs()), ProgramName());
CHAT_MARK(bulk, ServerTest, SurvivesAPeerThatResetsWhileDataIsForwardedToIt);
CHAT_MARK(bulk, ServerTest, PeerThatStopsReadingDoesNotStallTheOthers);

} // namespace
} // namespace harness
