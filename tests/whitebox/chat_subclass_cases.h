// The chat classes of stage 7, the same on either object line: a class
// derived from the transport that overrides only the read is a whole
// client or server.  Included after object_cases.h (on the Windows line
// after windows_object_cases.h too) by a test of stage 7, which goes on
// with what its line's reopen does, using the classes below.
#ifndef CHAT_TESTS_CHAT_SUBCLASS_CASES_H
#define CHAT_TESTS_CHAT_SUBCLASS_CASES_H

using whitebox::take;

// Classes of the test's own, derived from the transport the way the chat
// classes are, each overriding only the read.

// Handles what arrives its own way: each read goes to standard output in
// brackets.  It reads as the line's chat classes do.
class BracketingClient : public CLIENT
{
  public:
    int cb_read(ops::socket_type fd) override
    {
        char buf[CHUNK];
#ifdef CHAT_WINDOWS_LINE
        int n = recv(fd, buf, sizeof buf, 0);
#else
        int n = read(fd, buf, sizeof buf);
#endif
        if (n > 0) {
            std::string s = "[" + std::string(buf, n) + "]";
            if (write(1, s.data(), s.size()) != ssize_t(s.size()))
                _exit(3);
        }
        return n;
    }
};

// Takes every read for the end of its stream, without reading.
class EndingClient : public CLIENT
{
  public:
    int cb_read(ops::socket_type) override { return 0; }
};

class EndingServer : public SERVER
{
  public:
    int cb_read(ops::socket_type) override { return 0; }
};

// Connecting, handing each read to the override and warning when the
// stream ends all come from CLIENT; so do, on the Windows line, sending
// what is typed and trying again at once.  The native line reads what is
// typed as it reads the socket, from the client's set: the override gets
// it too.
TEST_F(PROGRAM_TEST, ClientOverridingOnlyTheReadIsAWholeClient)
{
    auto listener = Listener::open(Family::v4, harness::free_port());
    ASSERT_TRUE(listener) << harness::last_error();
    std::string port = std::to_string(listener->port());
    Pair in, out, err; // the child's standard streams
    Child loop([&] {
        dup2(in.fd[0], 0);
        dup2(out.fd[0], 1);
        dup2(err.fd[0], 2);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        conn[0] = std::make_unique<BracketingClient>();
        conn[0]->open(port.c_str(), "127.0.0.1");
#ifdef CHAT_WINDOWS_LINE
        TIMER::after(40, poll_keyboard, conn[0].get());
#else
        conn[0]->add_fd(0);
#endif
        CONN::event_loop();
    });
    auto peer = take(*listener, Ms(2000));
    ASSERT_TRUE(peer) << "the client did not connect";

    ASSERT_TRUE(peer->send_all("news"));
    std::string seen =
        read_until(out.fd[1], [](const std::string &s) { return s.find("[news]") != s.npos; });
    EXPECT_NE(seen.find("[news]"), std::string::npos) << seen;
#ifdef CHAT_WINDOWS_LINE
    ASSERT_EQ(write(in.fd[1], "typed\n", 6), 6);
    EXPECT_EQ(peer->recv_exact(6, Ms(2000)), "typed\n");
#else
    ASSERT_EQ(write(in.fd[1], "typed", 5), 5);
    seen += read_until(out.fd[1], [](const std::string &s) { return s.find("[typed]") != s.npos; });
    EXPECT_NE(seen.find("[typed]"), std::string::npos) << seen;
#endif
#ifdef CHAT_WINDOWS_LINE
    EXPECT_EQ(occurrences(seen, try_line(port)), 1) << seen;
#else
    // The native line names the host by its reverse lookup.
    EXPECT_EQ(occurrences(seen, "II " + std::string(Program::texts.client_attempt) +
                                    ": connect try to 127.0.0.1 ("),
              1)
        << seen;
#endif

    peer->close();
    const std::string warning = "WW " + std::string(Program::texts.client_handle) +
                                ": connect fail to 127.0.0.1 port " + port + " socket ";
    std::string warned = read_until(err.fd[1], [&](const std::string &s) {
        size_t at = s.find(warning);
        return at != s.npos && s.find('\n', at) != s.npos;
    });
    EXPECT_EQ(warned.find(warning), 0u) << warned;
#ifdef CHAT_WINDOWS_LINE
    EXPECT_TRUE(take(*listener, Ms(2000))) << "no new attempt after the end of the stream";
#endif
    ChildResult r = loop.stop();
    expect_still_running(r);
}

// A read that returns 0 on a peer is its end to SERVER::handle: the peer is
// closed and leaves the set; the other peers stay.
TEST_F(PROGRAM_TEST, ReadReturningZeroMakesTheServerCloseThatPeer)
{
    Pair gone, other;
    ASSERT_EQ(write(gone.fd[1], "unread", 6), 6);
    conn[0] = std::make_unique<EndingServer>();
    CONN *obj = conn[0].get();
    watch(obj, gone.fd[0]);
    watch(obj, other.fd[0]);
    auto r = run_in_child([&] {
        obj->handle(gone.fd[0]);
        printf("gone: in set %d, open %d; other: in set %d, open %d\n",
               FD_ISSET(gone.fd[0], &obj->fds), is_open(gone.fd[0]),
               FD_ISSET(other.fd[0], &obj->fds), is_open(other.fd[0]));
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "II " + std::string(Program::texts.server_handle) +
                         ": connection closed on socket " + std::to_string(gone.fd[0]) +
                         "\n"
                         "gone: in set 0, open 0; other: in set 1, open 1\n");
    EXPECT_EQ(r.err, "");
}

#endif
