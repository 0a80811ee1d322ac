// Client mode against a raw listener standing in for the server.
#include "common.h"

namespace harness
{
namespace
{

class ClientTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
    std::unique_ptr<Listener> server;
    std::unique_ptr<Process> client;
    std::unique_ptr<Peer> peer; // the server's end of the client's connection
    int socket = -1;            // the client's socket, as its lines show it

    void start(Family f = Family::v4, const SpawnOptions &opt = {})
    {
        server = Listener::open(f, free_port());
        ASSERT_TRUE(server);
        client = Process::spawn({p.path(), "c", loopback(f), port()}, opt);
    }

    std::string port() const { return std::to_string(server->port()); }

    std::string line(const char *function, const std::string &rest)
    {
        return "^II " + literal(function) + ": " + rest + "$";
    }

    // The try line, then the accepted connection and the success line.
    void connect(const std::string &name = "localhost", Family f = Family::v4)
    {
        auto m = client->expect_line(
            Stream::out, line(p.texts->client_attempt, "connect try to " + literal(loopback(f)) +
                                                           " \\(" + literal(name) + "\\) port " +
                                                           port() + " socket ([0-9]+)"));
        ASSERT_TRUE(m) << client->out() << client->err();
        socket = std::stoi((*m)[1]);
        peer = server->accept(5000ms);
        ASSERT_TRUE(peer);
        ASSERT_TRUE(client->expect_line(
            Stream::out,
            line(p.texts->client_connect, "connect success to socket " + std::to_string(socket))))
            << client->out() << client->err();
    }

    void expect_end(const std::string &ee_line, const char *function)
    {
        auto st = client->wait_exit(5000ms);
        ASSERT_TRUE(st) << "still running";
        EXPECT_TRUE(st->exited && st->code == 1) << st->describe();
        EXPECT_TRUE(client->expect_line(Stream::err, "^" + ee_line + "$")) << client->err();
        EXPECT_TRUE(client->expect_line(Stream::err, check_report(p, function, "0")))
            << client->err();
    }
};

TEST_P(ClientTest, ReportsItsTryAndItsSuccess)
{
    start();
    EXPECT_TRUE(client->expect_line(
        Stream::out, line(p.texts->client_open, "port=" + port() + " hostname=127\\.0\\.0\\.1")));
    connect();
    EXPECT_EQ(socket, 3);
    EXPECT_EQ(client->err(), "");
}

TEST_P(ClientTest, CopiesReceivedBytesToStandardOutputUnchanged)
{
    start();
    connect();
    std::string lines = client->out();
    std::string bytes = "hello\nno newline here";
    ASSERT_TRUE(peer->send_all("hello\n"));
    ASSERT_TRUE(client->wait_bytes(Stream::out, lines.size() + 6, 5000ms));
    ASSERT_TRUE(peer->send_all("no newline here"));
    ASSERT_TRUE(client->wait_bytes(Stream::out, lines.size() + bytes.size(), 5000ms));
    EXPECT_EQ(client->out(), lines + bytes);

    std::string bin = binary(64 * 1024, 9);
    ASSERT_TRUE(peer->send_all(bin));
    ASSERT_TRUE(client->wait_bytes(Stream::out, lines.size() + bytes.size() + bin.size(), 10000ms));
    EXPECT_TRUE(client->out() == lines + bytes + bin) << "the binary chunk came out changed";
}

TEST_P(ClientTest, SendsTypedLinesToTheServer)
{
    start();
    connect();
    ASSERT_TRUE(client->write_stdin("hello server\n"));
    EXPECT_EQ(peer->recv_exact(13, 5000ms), "hello server\n");
    ASSERT_TRUE(client->write_stdin("\n"));
    EXPECT_EQ(peer->recv_exact(1, 5000ms), "\n");
    std::string bin = binary(3000, 4);
    ASSERT_TRUE(client->write_stdin(bin));
    EXPECT_TRUE(peer->recv_exact(bin.size(), 5000ms) == bin);
}

TEST_P(ClientTest, RefusedConnectEnds)
{
    int port = free_port(); // nothing listens there
    client = Process::spawn({p.path(), "c", "127.0.0.1", std::to_string(port)});
    auto m =
        client->expect_line(Stream::out, "connect try to 127\\.0\\.0\\.1 \\(localhost\\) port " +
                                             std::to_string(port) + " socket ([0-9]+)$");
    ASSERT_TRUE(m);
    expect_end("EE " + literal(p.texts->client_connect) + ": connect fail to socket " + (*m)[1] +
                   ": Connection refused",
               p.texts->client_connect);
}

// The ways a connected client loses its connection, each ending stage 0
// with the socket's pending error after its read returned 0 or less.
struct Loss {
    const char *what;
    void (*cause)(Peer &server_end, Process &client);
    const char *error; // pattern for the error text
};

const Loss losses[] = {
    {"server closes", [](Peer &peer, Process &) { peer.close(); }, "Success"},
    // The failed read may already have taken the pending error.
    {"server resets", [](Peer &peer, Process &) { peer.reset(); }, ".*"},
    {"standard input ends", [](Peer &, Process &client) { client.close_stdin(); }, "Success"},
};

TEST_P(ClientTest, LostConnectionEnds)
{
    for (const Loss &loss : losses) {
        SCOPED_TRACE(loss.what);
        start();
        connect();
        loss.cause(*peer, *client);
        expect_end("EE " + literal(p.texts->client_handle) + ": connect fail to socket " +
                       std::to_string(socket) + " rv 0: " + loss.error,
                   p.texts->client_handle);
    }
}

TEST_P(ClientTest, ConnectsOverIpv6)
{
    if (!Process::private_hosts_available())
        GTEST_SKIP() << "needs a private hosts file, so that ::1 is looked up locally";
    SpawnOptions opt;
    opt.private_hosts = true;
    start(Family::v6, opt);
    connect("localhost", Family::v6);
    std::string lines = client->out();
    ASSERT_TRUE(peer->send_all("over v6\n"));
    ASSERT_TRUE(client->wait_bytes(Stream::out, lines.size() + 8, 5000ms));
    EXPECT_EQ(client->out(), lines + "over v6\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, ClientTest, ::testing::ValuesIn(programs()), ProgramName());

} // namespace
} // namespace harness
