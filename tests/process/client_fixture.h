// What the tests of client mode share: a program started as a client
// towards a raw listener that stands in for its server, its try and success
// lines, and its connection.
#ifndef CHAT_TESTS_CLIENT_FIXTURE_H
#define CHAT_TESTS_CLIENT_FIXTURE_H

#include "common.h"

namespace harness
{

class ClientFixture : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
    std::unique_ptr<Listener> server;
    std::unique_ptr<Process> client;
    std::unique_ptr<Peer> peer; // the server's end of the client's connection
    long long socket = -1;      // the client's socket, as its last try line shows it
    // Where its standard input comes from: a console for the tests that type.
    Keyboard keyboard = Keyboard::pipe;

    // The client ends first, before its connection and its listener close:
    // a Wine program killed while it reconnects to a server that has just
    // gone can bring down its prefix's wineserver (an assertion in its
    // socket code), and with it every program of that prefix.
    void TearDown() override { client.reset(); }

    // The listener's port, which a closed listener keeps.
    std::string port() const { return std::to_string(server->port()); }

    // A listener on a fresh port, and the client started towards it.
    void start(Family f = Family::v4, const SpawnOptions &opt = {})
    {
        server = Listener::open(f, free_port());
        ASSERT_TRUE(server) << last_error();
        client = launch(p, {"c", loopback(f), port()}, opt, keyboard);
    }

    // Starts the client towards a port where nothing listens yet: the
    // listener that chose it is closed at once, and listen_again() opens one
    // there.
    void start_refused()
    {
        server = Listener::open(Family::v4, free_port());
        ASSERT_TRUE(server) << last_error();
        server->close();
        client = launch(p, {"c", "127.0.0.1", port()}, {}, keyboard);
    }

    // A listener again on the port the client tries.
    void listen_again()
    {
        int port = server->port();
        server = Listener::open(Family::v4, port);
        ASSERT_TRUE(server) << "port " << port << ": " << last_error();
    }

    std::string line(const char *function, const std::string &rest) const
    {
        return "^II " + literal(function) + ": " + rest + "$";
    }

    // An attempt to connect to the listener; the socket is its match.
    std::string try_line(Family f = Family::v4) const
    {
        return harness::try_line(p, loopback(f), peer_text(p, f), server->port());
    }

    // It names the socket, and the server where the row's lines do.
    std::string success_line(Family f = Family::v4) const
    {
        std::string server =
            p.does->connect_lines_name_server ? literal(loopback(f)) + " port " + port() + " " : "";
        return line(p.texts->client_connect,
                    "connect success to " + server + "socket " + std::to_string(socket));
    }

    // Waits for the next try line and takes its socket; false at the deadline.
    bool next_try(Ms timeout = Ms(5000), Family f = Family::v4)
    {
        auto m = client->expect_line(Stream::out, try_line(f), timeout);
        if (m)
            socket = std::stoll((*m)[1]);
        return bool(m);
    }

    // The success line of the Linux lines; the Windows line has none.
    void expect_success(Family f = Family::v4)
    {
        if (p.texts->client_connect == nullptr)
            return;
        ASSERT_TRUE(client->expect_line(Stream::out, success_line(f)))
            << client->out() << client->err();
    }

    // The next attempt, accepted.  Under Wine, a refusal seen in both sets
    // makes the client try twice in one turn, and the second try drops a
    // connection the first had made: a dropped one is followed by the next.
    void accept_attempt(Ms timeout = Ms(5000))
    {
        peer = server->accept(timeout);
        ASSERT_TRUE(peer) << "no attempt reached the server";
        for (int tries = 0; refusals_may_be_read(p) && peer->wait_eof(Ms(300)); tries++) {
            ASSERT_LT(tries, 5) << "every connection was dropped";
            peer = server->accept(Ms(5000));
            ASSERT_TRUE(peer) << "no attempt reached the server";
        }
    }

    // The try line, then the accepted connection and the success line.
    void connect(Family f = Family::v4)
    {
        if (!next_try(Ms(5000), f)) {
            // Its streams read to their end, where it has ended.
            client->wait_exit(Ms(1000));
            FAIL() << "no try line\n" << client->transcript();
        }
        peer = server->accept(5000ms);
        ASSERT_TRUE(peer) << "the client did not connect";
        ASSERT_NO_FATAL_FAILURE(expect_success(f));
    }
};

} // namespace harness

#endif
