// chat-nix-7 from the inside: its source compiled in with main renamed and
// the members of its classes open to the tests, so the table, the objects
// and their operations can be used directly, with the monotonic clock its
// timers read settable.
#include "object_headers.h"

#define private public
#define protected public
#define main chat_nix_7_main
#include "chat-nix-7.cpp"
#undef main
#undef protected
#undef private
#undef clock_gettime

#define STAGE 7
#define SUITE(name) ChatNix7##name

// How stage 7 spells the operations the shared cases use.  The program makes
// the chat classes; the transport they derive from handles what arrives.
namespace stage
{
// The program's row of texts (tests/support/programs.cpp), and the
// signatures, as reported, of the functions only these tests name.
const harness::Texts &texts = harness::texts_of("chat-nix-7");

namespace sig
{
const char *const add_fd = "void CONN::add_fd(int)";
const char *const server_read = "virtual int CHAT_SERVER::cb_read(int)";
const char *const open1_ = "static void CLIENT::open1_(void*)";
const char *const after = "static int TIMER::after(int, cb_timer_t, void*)";
} // namespace sig

using Client = CHAT_CLIENT;
using Server = CHAT_SERVER;
} // namespace stage

#include "class_stage.h"

#include "object_cases.h"
#include "object_heap_cases.h"

std::vector<Factory> stage::factories()
{
    return {{"static CONN* CHAT_CLIENT::factory()", CHAT_CLIENT::factory},
            {"static CONN* CHAT_SERVER::factory()", CHAT_SERVER::factory}};
}

// Classes of the test's own, derived from the transport the way the chat
// classes are, each overriding only the read.

// Handles what arrives its own way: each read goes to standard output in
// brackets.
class BracketingClient : public CLIENT
{
  public:
    int cb_read(int fd) override
    {
        char buf[CHUNK];
        int n = read(fd, buf, sizeof buf);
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
    int cb_read(int) override { return 0; }
};

// The same, with a reopen of its own.  CLIENT's reopen is not virtual, so
// this one only hides it.
class HidingClient : public EndingClient
{
  public:
    void reopen() { printf("HidingClient::reopen\n"); }
};

class EndingServer : public SERVER
{
  public:
    int cb_read(int) override { return 0; }
};

// Connecting, handing each read to the override and reconnecting when the
// stream ends all come from CLIENT.
TEST_F(ChatNix7Test, ClientOverridingOnlyTheReadIsAWholeClient)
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
        conn[0]->add_fd(0);
        CONN::event_loop();
    });
    auto peer = listener->accept(Ms(2000));
    ASSERT_TRUE(peer) << "the client did not connect";

    ASSERT_TRUE(peer->send_all("news"));
    std::string seen =
        read_until(out.fd[1], [](const std::string &s) { return s.find("[news]") != s.npos; });
    EXPECT_NE(seen.find("[news]"), std::string::npos) << seen;
    ASSERT_EQ(write(in.fd[1], "typed", 5), 5);
    seen += read_until(out.fd[1], [](const std::string &s) { return s.find("[typed]") != s.npos; });
    EXPECT_NE(seen.find("[typed]"), std::string::npos) << seen;
    EXPECT_EQ(occurrences(seen, "II virtual void CLIENT::open1(): connect try to 127.0.0.1 ("), 1)
        << seen;

    peer->close();
    const std::string warning =
        "WW virtual void CLIENT::handle(int): connect fail to 127.0.0.1 port " + port + " socket ";
    std::string warned =
        read_until(err.fd[1], [&](const std::string &s) { return s.find(warning) != s.npos; });
    EXPECT_EQ(warned.find(warning), 0u) << warned;
    ChildResult r = loop.stop();
    expect_still_running(r);
}

// A read that returns 0 on the socket is the end of the connection to
// CLIENT::handle, whatever is still waiting there: it warns, drops the socket and arms
// its next attempt.  On standard input it only stops watching it.  A reopen
// declared in a derived class changes none of it.
TEST_F(ChatNix7Test, ReadReturningZeroMakesTheClientReconnectWhateverReopenItDeclares)
{
    struct {
        const char *name;
        std::unique_ptr<CONN> (*make)();
    } const classes[] = {
        {"EndingClient", [] { return std::unique_ptr<CONN>(new EndingClient); }},
        {"HidingClient", [] { return std::unique_ptr<CONN>(new HidingClient); }},
    };
    for (const auto &c : classes) {
        SCOPED_TRACE(c.name);
        stage::reset();
        Pair link;
        ASSERT_EQ(write(link.fd[1], "unread", 6), 6);
        conn[0] = c.make();
        CONN *obj = conn[0].get();
        strcpy(obj->hostname, "127.0.0.1");
        strcpy(obj->port, "9");
        obj->sockfd = link.fd[0];
        obj->add_fd(link.fd[0]);
        obj->add_fd(0);

        auto r = run_in_child([&] {
            test_clock::set(100, 0);
            obj->handle(0);
            printf("stdin: stdin in set %d, timers %d, socket kept %d\n", FD_ISSET(0, &obj->fds),
                   armed_timers(), obj->sockfd == link.fd[0] && is_open(link.fd[0]));
            obj->handle(link.fd[0]);
            const TIMER &t = timer[0];
            printf("socket: timers %d, open1_ %d, this %d, due %ld.%09ld\n", armed_timers(),
                   t.cb_timer == CLIENT::open1_, t.arg == static_cast<void *>(obj),
                   (long)t.expiry.tv_sec, t.expiry.tv_nsec);
            printf("sockfd %d, old socket open %d, in set %d\n", obj->sockfd, is_open(link.fd[0]),
                   FD_ISSET(link.fd[0], &obj->fds));
        });
        EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
        EXPECT_EQ(r.out, "stdin: stdin in set 0, timers 0, socket kept 1\n"
                         "socket: timers 1, open1_ 1, this 1, due 105.000000000\n"
                         "sockfd -1, old socket open 0, in set 0\n");
        EXPECT_EQ(r.err, "WW virtual void CLIENT::handle(int): connect fail to 127.0.0.1 port 9 "
                         "socket " +
                             std::to_string(link.fd[0]) + " rv 0: Success\n");
        EXPECT_EQ(link.pending(), 6u) << "the client read what was waiting";
    }
}

// A read that returns 0 on a peer is its end to SERVER::handle: the peer is
// closed and leaves the set; the other peers stay.
TEST_F(ChatNix7Test, ReadReturningZeroMakesTheServerCloseThatPeer)
{
    Pair gone, other;
    ASSERT_EQ(write(gone.fd[1], "unread", 6), 6);
    conn[0] = std::make_unique<EndingServer>();
    CONN *obj = conn[0].get();
    obj->add_fd(gone.fd[0]);
    obj->add_fd(other.fd[0]);
    auto r = run_in_child([&] {
        obj->handle(gone.fd[0]);
        printf("gone: in set %d, open %d; other: in set %d, open %d\n",
               FD_ISSET(gone.fd[0], &obj->fds), is_open(gone.fd[0]),
               FD_ISSET(other.fd[0], &obj->fds), is_open(other.fd[0]));
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "II virtual void SERVER::handle(int): connection closed on socket " +
                         std::to_string(gone.fd[0]) +
                         "\n"
                         "gone: in set 0, open 0; other: in set 1, open 1\n");
    EXPECT_EQ(r.err, "");
}
