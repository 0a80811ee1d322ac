// What the object programs of the Windows line do their own way: the
// accessors, the client that tries again at once after a lost connection,
// and the loop that answers a refused connect from the except set.
// Included after object_cases.h (and the heap cases); windows_class_cases.h
// goes on with what a class derived from CLIENT can change through the
// virtual operations.
#ifndef CHAT_TESTS_WINDOWS_OBJECT_CASES_H
#define CHAT_TESTS_WINDOWS_OBJECT_CASES_H

#include "client_lines.h"

using whitebox::take;
using winline::expect_check_exit;

// An object of the test's own, outside the table, of the class the program
// makes for a client.
typedef Program::Client OutsideObject;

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
TEST_F(PROGRAM_TEST, AccessorsGiveTheObjectsOwnMembersAndRefuseNull)
{
    CONN *obj = ops::new_client();
    obj->sockfd = 42;
    OutsideObject outside;
    outside.sockfd = 43;
    EXPECT_EQ(CONN::get_sockfd(obj), SOCKET(42));
    EXPECT_EQ(CONN::get_sockfd(&outside), SOCKET(43));
    struct Refusal {
        const char *function;
        void (*call)();
    };
    std::vector<Refusal> refusals = {{Program::sig::get_sockfd, [] { CONN::get_sockfd(nullptr); }}};
    if (whitebox::has(Program::get_fds.get)) {
        EXPECT_EQ(Program::get_fds.get(obj), &obj->fds);
        EXPECT_EQ(Program::get_fds.get(&outside), &outside.fds);
        refusals.push_back({Program::get_fds.function, [] { Program::get_fds.get(nullptr); }});
    }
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
TEST_F(PROGRAM_TEST, LostConnectionIsWarnedAboutAndTriedAgainAtOnce)
{
    auto listener = Listener::open(Family::v4, harness::free_port());
    ASSERT_TRUE(listener) << harness::last_error();
    std::string port = std::to_string(listener->port());
    CONN *obj = ops::new_client();
    strcpy(obj->hostname, "127.0.0.1");
    strcpy(obj->port, port.c_str());

    Pair release;
    Child child([&] {
        Pair link;
        shutdown(link.fd[1], SD_SEND);
        obj->sockfd = link.fd[0];
        FD_SET(obj->sockfd, &obj->fds);
        printf("old socket %d\n", link.fd[0]);
        ops::client_handle(obj, link.fd[0]);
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
TEST_F(PROGRAM_TEST, RefusedConnectIsTriedAgainFromTheExceptSetAtOnce)
{
    std::string port = std::to_string(harness::free_port()); // nothing listens there
    Pair out;
    Child loop([&] {
        dup2(out.fd[0], 1);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        ops::open_client(ops::new_client(), port.c_str(), "127.0.0.1");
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

#endif
