// What the object stages (4-8) of the Windows line do their own way: the
// accessors, the client that tries again at once after a lost connection,
// and the loop that answers a refused connect from the except set; from
// stage 6 on, what a class derived from CLIENT can change through the
// virtual operations.  Included after object_cases.h (and the heap cases).
#ifndef CHAT_TESTS_WINDOWS_OBJECT_CASES_H
#define CHAT_TESTS_WINDOWS_OBJECT_CASES_H

#include "client_lines.h"

using whitebox::take;
using winline::expect_check_exit;

// An object of the test's own, outside the table, of the class the program
// makes for a client.
#if STAGE <= 5
typedef CONN OutsideObject;
#else
typedef Program::Client OutsideObject;
#endif

// The try line of an attempt on `port`, up to its socket.
static inline std::string try_line(const std::string &port)
{
    return harness::try_text(Program::texts, "127.0.0.1", "127.0.0.1", port);
}

// The socket of every try line on `port` in s, in order.
static inline std::vector<std::string> tried_sockets(const std::string &s, const std::string &port)
{
    std::vector<std::string> v;
    const std::string tried = try_line(port);
    for (size_t at = s.find(tried); at != std::string::npos; at = s.find(tried, at + 1)) {
        size_t from = at + tried.size();
        v.push_back(s.substr(from, s.find('\n', from) - from));
    }
    return v;
}

// The accessors the free functions reach an object's data through: each
// gives the object's own member, and refuses a null object before it reads
// anything.  An object outside the table is answered like any other: the
// accessors test against null only.
TEST_F(STAGE_TEST, AccessorsGiveTheObjectsOwnMembersAndRefuseNull)
{
    CONN *obj = stage::new_client();
    obj->sockfd = 42;
    OutsideObject outside;
    outside.sockfd = 43;
    EXPECT_EQ(CONN::get_sockfd(obj), SOCKET(42));
    EXPECT_EQ(CONN::get_sockfd(&outside), SOCKET(43));
#if STAGE >= 8
    EXPECT_EQ(CONN::get_fds(obj), &obj->fds);
    EXPECT_EQ(CONN::get_fds(&outside), &outside.fds);
#endif
    struct {
        const char *function;
        void (*call)();
    } const refusals[] = {
        {Program::sig::get_sockfd, [] { CONN::get_sockfd(nullptr); }},
#if STAGE >= 8
        {Program::sig::get_fds, [] { CONN::get_fds(nullptr); }},
#endif
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.function);
        auto r = run_in_child([&] {
            c.call();
            printf("returned\n"); // reached only if the call let it through
        });
        expect_check_abort(r, c.function, "obj != nullptr");
        EXPECT_EQ(r.out, "");
    }
}

// The server's end of the connection goes.  The client warns with the
// socket's pending error, closes the socket, and makes its next attempt at
// once from the stored host and port (the connection had lived long
// enough): one timer, which watches that pending connect.  The connection
// is made in the child, which then holds its only copy, so its close shows
// at the far end.
TEST_F(STAGE_TEST, LostConnectionIsWarnedAboutAndTriedAgainAtOnce)
{
    auto listener = Listener::open(Family::v4, harness::free_port());
    ASSERT_TRUE(listener) << harness::last_error();
    std::string port = std::to_string(listener->port());
    CONN *obj = stage::new_client();
    strcpy(obj->hostname, "127.0.0.1");
    strcpy(obj->port, port.c_str());

    Pair release;
    Child child([&] {
        Pair link;
        shutdown(link.fd[1], SD_SEND);
        obj->sockfd = link.fd[0];
        FD_SET(obj->sockfd, &obj->fds);
        printf("old socket %d\n", link.fd[0]);
        stage::client_handle(obj, link.fd[0]);
        printf("timers %d, old socket closed %d, set holds the new socket alone %d\n",
               armed_timers(), link.fd0_closed(),
               obj->sockfd != INVALID_SOCKET && obj->fds.fd_count == 1 &&
                   obj->fds.fd_array[0] == obj->sockfd);
        fflush(stdout);
        read_exact(release.fd[0], 1); // keep the attempt alive until it is accepted
    });
    auto peer = take(*listener, Ms(2000));
    EXPECT_TRUE(peer) << "no attempt reached the stored host and port";
    ASSERT_EQ(write(release.fd[1], "q", 1), 1);
    ChildResult r = child.wait();

    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    std::string old = r.out.substr(0, r.out.find('\n')).substr(strlen("old socket "));
    EXPECT_EQ(r.err, "WW " + std::string(Program::texts.client_handle) +
                         ": connect fail to 127.0.0.1 port " + port + " socket " + old +
                         " rv 0: No error\n");
    EXPECT_EQ(without_info(r.out), "old socket " + old +
                                       "\n"
                                       "timers 1, old socket closed 1, set holds the new "
                                       "socket alone 1\n");
    EXPECT_EQ(tried_sockets(r.out, port).size(), 1u) << r.out;
}

// A refused connect shows in the except set alone, a second after the
// attempt, as from a Windows host.  The loop answers it by reopening the
// client, which makes the next attempt within the same turn: a try line a
// second and not one warning.  Each failed socket is closed before the next
// is made, so every attempt gets the same handle.
TEST_F(STAGE_TEST, RefusedConnectIsTriedAgainFromTheExceptSetAtOnce)
{
    std::string port = std::to_string(harness::free_port()); // nothing listens there
    Pair out;
    Child loop([&] {
        dup2(out.fd[0], 1);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        stage::open_client(stage::new_client(), port.c_str(), "127.0.0.1");
        CONN::event_loop();
    });
    std::string seen = read_until(
        out.fd[1], [&](const std::string &s) { return tried_sockets(s, port).size() >= 3; },
        std::chrono::seconds(4));
    ChildResult r = loop.stop();
    expect_still_running(r);
    std::vector<std::string> sockets = tried_sockets(seen, port);
    ASSERT_GE(sockets.size(), 3u) << "no attempt a second within four seconds:\n" << seen;
    for (const std::string &s : sockets)
        EXPECT_EQ(s, sockets[0]) << seen;
    EXPECT_EQ(r.err, "");
}

#if STAGE >= 6
// Classes of the test's own, derived from the client the program makes.

// Records where its reopen is called and does nothing else.
class ReopenRecordingClient : public Program::Client
{
  public:
    void reopen() override { printf("ReopenRecordingClient::reopen\n"); }
};

// Records its reopen, then reopens as the client does.
class ReopenTracingClient : public Program::Client
{
  public:
    void reopen() override
    {
        printf("reopen\n");
        Program::Client::reopen();
    }
};

// Records its attempts and makes none.
class Open1RecordingClient : public Program::Client
{
  public:
    void open1() override { printf("Open1RecordingClient::open1\n"); }
};

// The program's own client as it would be made, but of class C.
template <class C>
static CONN *make_client()
{
    conn[0] = std::make_unique<C>();
#if STAGE == 8
    conn[0]->add_cb(cb_chat_client_read);
#endif
    return conn[0].get();
}

// On this line reopen is virtual: a class derived further decides what a
// failed read leads to.  CLIENT::handle still warns, then calls the
// override, which here keeps the socket: nothing is closed or tried.
TEST_F(STAGE_TEST, ReadReturningZeroMakesHandleCallTheReopenOverride)
{
    CONN *obj = make_client<ReopenRecordingClient>();
    strcpy(obj->hostname, "127.0.0.1");
    strcpy(obj->port, "9");
    auto r = run_in_child([&] {
        Pair link;
        shutdown(link.fd[1], SD_SEND); // the read returns 0
        obj->sockfd = link.fd[0];
        FD_SET(obj->sockfd, &obj->fds);
        printf("socket %d\n", link.fd[0]);
        obj->handle(link.fd[0]);
        printf("socket kept %d, in set %d, closed %d, timers %d\n",
               obj->sockfd == SOCKET(link.fd[0]), FD_ISSET(link.fd[0], &obj->fds),
               link.fd0_closed(), armed_timers());
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    std::string sock = r.out.substr(0, r.out.find('\n')).substr(strlen("socket "));
    EXPECT_EQ(r.out, "socket " + sock +
                         "\n"
                         "ReopenRecordingClient::reopen\n"
                         "socket kept 1, in set 1, closed 0, timers 0\n");
    EXPECT_EQ(r.err, "WW " + std::string(Program::texts.client_handle) +
                         ": connect fail to 127.0.0.1 port 9 socket " + sock + " rv 0: No error\n");
}

// The loop, too, reaches the client's reopen through the virtual table:
// after a refused attempt it runs the override instead of CLIENT's own.
// One that reopens as the client does is followed by the next attempt; one
// that does nothing leaves the failed socket in place, so the loop finds it
// in the except set again on every turn, and no attempt follows.
TEST_F(STAGE_TEST, LoopAnswersTheExceptSetThroughTheVirtualReopen)
{
    struct {
        const char *name;
        CONN *(*make)();
        std::vector<std::string> order; // the first lines: "try" for a try line
    } const classes[] = {
        {"ReopenTracingClient",
         make_client<ReopenTracingClient>,
         {"try", "reopen", "try", "reopen", "try"}},
        {"ReopenRecordingClient",
         make_client<ReopenRecordingClient>,
         {"try", "ReopenRecordingClient::reopen", "ReopenRecordingClient::reopen",
          "ReopenRecordingClient::reopen", "ReopenRecordingClient::reopen"}},
    };
    for (const auto &c : classes) {
        SCOPED_TRACE(c.name);
        stage::reset();
        std::string port = std::to_string(harness::free_port()); // nothing listens there
        Pair out;
        Child loop([&] {
            dup2(out.fd[0], 1);
            setvbuf(stdout, nullptr, _IOLBF, 0);
            c.make()->open(port.c_str(), "127.0.0.1");
            CONN::event_loop();
        });
        // The first lines in order, each try line as "try", the other "II"
        // lines left out.
        std::vector<std::string> order;
        auto lines = [&](const std::string &s) {
            order.clear();
            for (size_t at = 0, end; order.size() < 5 && (end = s.find('\n', at)) != s.npos;
                 at = end + 1) {
                std::string line = s.substr(at, end - at);
                if (line.find(try_line(port)) == 0)
                    order.push_back("try");
                else if (line.compare(0, 3, "II ") != 0)
                    order.push_back(line);
            }
            return order.size() >= 5;
        };
        // A refusal shows a second after its attempt.
        std::string seen = read_until(out.fd[1], lines, std::chrono::seconds(4));
        ChildResult r = loop.stop();
        expect_still_running(r);
        lines(seen);
        EXPECT_EQ(order, c.order) << seen;
        EXPECT_EQ(r.err, "");
    }
}

// CLIENT's open and reopen make their attempt through the virtual open1,
// so a class derived further makes its own; the reopen still drops the old
// socket first.
TEST_F(STAGE_TEST, OpenAndReopenAttemptThroughTheVirtualOpen1)
{
    CONN *obj = make_client<Open1RecordingClient>();
    auto r = run_in_child([&] {
        obj->open("9", "127.0.0.1");
        printf("stored %s %s, sockfd %lld, members %u\n", obj->hostname, obj->port,
               (long long)obj->sockfd, obj->fds.fd_count);
        Pair link;
        obj->sockfd = link.fd[0];
        FD_SET(obj->sockfd, &obj->fds);
        obj->reopen();
        printf("old socket closed %d, sockfd %lld, members %u\n", link.fd0_closed(),
               (long long)obj->sockfd, obj->fds.fd_count);
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(without_info(r.out), "Open1RecordingClient::open1\n"
                                   "stored 127.0.0.1 9, sockfd -1, members 0\n"
                                   "Open1RecordingClient::open1\n"
                                   "old socket closed 1, sockfd -1, members 0\n");
    EXPECT_EQ(r.err, "");
}
#endif

#endif
