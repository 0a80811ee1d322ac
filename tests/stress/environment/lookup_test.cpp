// The native line names peers and servers by reverse lookup.  Without a
// name server that answers (or a descriptor to ask one with) the lookup
// fails; the program warns, names the address by its number and goes on.
// In a network of the test's own, 127.0.0.2 is an address no hosts file
// names and no query leaves the machine.
#include "common.h"
#include "stress.h"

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

INSTANTIATE_TEST_SUITE_P(Programs, LookupTest, ::testing::ValuesIn(programs_where(looks_up_names)),
                         ProgramName());

} // namespace
} // namespace harness
