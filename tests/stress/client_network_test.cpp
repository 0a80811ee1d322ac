// Clients on a network that changes under them: a name that resolves to
// an address nobody listens on before one that answers, a name that stops
// resolving and comes back, a network that goes unreachable and comes
// back.  The names, addresses and routes are made in a network namespace
// of the test's own; no query leaves the machine.
#include "common.h"
#include "stress.h"

#include <cstdlib>
#include <fstream>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

bool reconnecting_linux_build(const Program &p)
{
    return !under_wine(p) && reconnects(p);
}

// /etc/hosts of this mount namespace, written in place: the programs read
// it again at every lookup.
bool write_hosts(const std::string &text)
{
    std::ofstream f("/etc/hosts", std::ios::trunc);
    f << text;
    f.close();
    return bool(f);
}

// One change to this network namespace's addresses, by ip(8).
bool ip(const std::string &args)
{
    return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0;
}

class ClientNetworkTest : public PrivateNetworkTest
{
  protected:
    std::unique_ptr<Process> client;
    std::unique_ptr<Listener> server;
    std::unique_ptr<Peer> reached; // held open: a closed one would start a new attempt
    int port = free_port();

    // The next connection of the client, which then shows what it is sent.
    void expect_reached(Ms within)
    {
        reached = server->accept(within);
        ASSERT_TRUE(reached) << "not reached; " << client->transcript();
        ASSERT_TRUE(reached->send_all("reached\n"));
        EXPECT_TRUE(client->expect_line(Stream::out, "^reached$")) << client->transcript();
    }

    // Connected, the server goes away; the client warns of it and tries
    // again, refused until the server is back.
    void connect_then_lose()
    {
        std::unique_ptr<Peer> peer = server->accept(5000ms);
        ASSERT_TRUE(peer) << client->transcript();
        if (p.texts->client_connect != nullptr) {
            ASSERT_TRUE(client->expect_line(Stream::out, "connect success"))
                << client->transcript();
        }
        server.reset();
        peer.reset();
        ASSERT_TRUE(client->expect_line(Stream::err, "^WW " + literal(p.texts->client_handle)))
            << client->transcript();
    }

    // The server is back on its address and port.
    void listen_again(const char *address)
    {
        server = Listener::open_at(address, port);
        ASSERT_TRUE(server) << last_error();
    }

    // The client's next attempts fail with `warning` and do not end it.
    void expect_failed_attempts(const std::string &warning)
    {
        ASSERT_TRUE(client->expect_line(Stream::err, warning, 10000ms)) << client->transcript();
        ASSERT_TRUE(client->expect_line(Stream::err, warning, 10000ms))
            << "not tried again; " << client->transcript();
        EXPECT_TRUE(client->running()) << client->transcript();
    }
};

// ---------------------------------------------------------------------------
// `localhost` as a stock hosts file has it, ::1 first, and a server on
// IPv4 alone: the refused ::1 is followed at once by 127.0.0.1, not by the
// pause.  The Windows line's layer reports a refusal a second after the
// attempt, as Windows does; the move to the next address is at once there
// too.

class LocalhostTest : public ClientNetworkTest
{
};

TEST_P(LocalhostTest, ReachesAnIPv4ServerWithinASecond)
{
    ASSERT_TRUE(write_hosts("::1\tlocalhost\n127.0.0.1\tlocalhost\n"));
    server = Listener::open(Family::v4, port);
    ASSERT_TRUE(server) << last_error();
    client = launch(p, {"c", "localhost", std::to_string(port)});
    // The first attempt is made as the client enters its loop.
    ASSERT_TRUE(client->expect_line(Stream::out, try_line(p, "localhost", port)))
        << client->transcript();
    auto ready = Clock::now();
    Ms bound = p.does->refusal_delay.most;
    ASSERT_NO_FATAL_FAILURE(expect_reached(bound + 2000ms));
    note_bound("refusal to the next address", bound, since(ready));
    EXPECT_LE(since(ready).count(), bound.count()) << client->transcript();
    // ::1 first, then 127.0.0.1.
    EXPECT_EQ(client->count_lines(Stream::out, try_line(p, "localhost", port)), 2) << client->out();
    EXPECT_TRUE(client->running()) << client->transcript();
}

INSTANTIATE_TEST_SUITE_P(Programs, LocalhostTest,
                         ::testing::ValuesIn(programs_where(reconnecting_linux_build)),
                         ProgramName());

// ---------------------------------------------------------------------------
// Passing faults at a reconnection are failed attempts: the client warns,
// tries again on its line's schedule and reaches the server once the name
// or the network is back.

class PassingFaultTest : public ClientNetworkTest
{
};

TEST_P(PassingFaultTest, NameThatStopsResolvingIsTriedAgain)
{
    const std::string hosts = "127.0.0.1\tlocalhost\n";
    ASSERT_TRUE(write_hosts(hosts + "127.0.0.1\tchat-server\n"));
    ASSERT_NO_FATAL_FAILURE(listen_again("127.0.0.1"));
    client = launch(p, {"c", "chat-server", std::to_string(port)});
    ASSERT_NO_FATAL_FAILURE(connect_then_lose());

    ASSERT_TRUE(write_hosts(hosts));
    ASSERT_NO_FATAL_FAILURE(
        expect_failed_attempts("^WW " + literal(p.texts->client_attempt) + " getaddrinfo: .+$"));

    ASSERT_TRUE(write_hosts(hosts + "127.0.0.1\tchat-server\n"));
    ASSERT_NO_FATAL_FAILURE(listen_again("127.0.0.1"));
    expect_reached(10000ms);
    EXPECT_EQ(client->count_lines(Stream::err, "^EE "), 0) << client->err();
}

TEST_P(PassingFaultTest, UnreachableNetworkIsTriedAgain)
{
    // An address of its own on loopback: gone, nothing routes to it.
    const char *address = "10.200.0.1";
    ASSERT_TRUE(ip("address add 10.200.0.1/32 dev lo"));
    ASSERT_NO_FATAL_FAILURE(listen_again(address));
    client = launch(p, {"c", address, std::to_string(port)});
    ASSERT_NO_FATAL_FAILURE(connect_then_lose());

    ASSERT_TRUE(ip("address del 10.200.0.1/32 dev lo"));
    ASSERT_NO_FATAL_FAILURE(expect_failed_attempts("^WW connect: .+$"));

    ASSERT_TRUE(ip("address add 10.200.0.1/32 dev lo"));
    ASSERT_NO_FATAL_FAILURE(listen_again(address));
    expect_reached(10000ms);
    EXPECT_EQ(client->count_lines(Stream::err, "Assertion"), 0) << client->err();
}

INSTANTIATE_TEST_SUITE_P(Programs, PassingFaultTest,
                         ::testing::ValuesIn(programs_where(reconnecting_linux_build)),
                         ProgramName());

} // namespace
} // namespace harness
