// The Linux build's Winsock layer: its set rules, and the select, error
// codes and texts of Winsock against real loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "child.h"
#include "ports.h"

// Last: from here on the Winsock names are the layer's.
#include "winsock_layer.h"
#include "wsa_errors.h"

namespace
{

using harness::free_port;
using harness::run_in_child;

std::vector<SOCKET> members(const fd_set &set)
{
    return std::vector<SOCKET>(set.fd_array, set.fd_array + set.fd_count);
}

TEST(WinsockSetTest, AHandleAddedTwiceIsOneMember)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(7, &set);
    FD_SET(7, &set);
    EXPECT_EQ(members(set), std::vector<SOCKET>{7});
    EXPECT_TRUE(FD_ISSET(7, &set));
    EXPECT_FALSE(FD_ISSET(8, &set));
}

TEST(WinsockSetTest, MembersKeepTheOrderTheyWereAddedIn)
{
    fd_set set;
    FD_ZERO(&set);
    for (SOCKET s : {300, 5, 77})
        FD_SET(s, &set);
    EXPECT_EQ(members(set), (std::vector<SOCKET>{300, 5, 77}));
}

TEST(WinsockSetTest, TheSixtyFifthHandleIsNotAdded)
{
    fd_set set;
    FD_ZERO(&set);
    for (SOCKET s = 100; s < 164; s++)
        FD_SET(s, &set);
    ASSERT_EQ(set.fd_count, 64u);
    FD_SET(1000, &set);
    EXPECT_EQ(set.fd_count, 64u);
    EXPECT_FALSE(FD_ISSET(1000, &set));
    EXPECT_EQ(set.fd_array[63], 163u);
    // A member already there is still found, and removing one makes room.
    EXPECT_TRUE(FD_ISSET(100, &set));
    FD_CLR(100, &set);
    FD_SET(1000, &set);
    EXPECT_TRUE(FD_ISSET(1000, &set));
}

TEST(WinsockSetTest, RemovingShiftsTheLaterMembersDown)
{
    struct Case {
        const char *name;
        SOCKET removed;
        std::vector<SOCKET> left;
    };
    for (const Case &c : {Case{"first", 4, {8, 12}}, Case{"middle", 8, {4, 12}},
                          Case{"last", 12, {4, 8}}, Case{"absent", 16, {4, 8, 12}}}) {
        SCOPED_TRACE(c.name);
        fd_set set;
        FD_ZERO(&set);
        for (SOCKET s : {4, 8, 12})
            FD_SET(s, &set);
        FD_CLR(c.removed, &set);
        EXPECT_EQ(members(set), c.left);
        EXPECT_FALSE(FD_ISSET(c.removed, &set));
    }
}

TEST(WinsockSetTest, ClearEmptiesTheSet)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(3, &set);
    FD_ZERO(&set);
    EXPECT_EQ(set.fd_count, 0u);
    EXPECT_FALSE(FD_ISSET(3, &set));
}

TEST(WinsockBasenameTest, LastComponentOfWindowsAndPosixPaths)
{
    struct Case {
        const char *path;
        const char *base;
    };
    for (const Case &c :
         {Case{"C:\\Tools\\chat-win-0.exe", "chat-win-0.exe"},
          Case{"/usr/local/bin/chat-win-4", "chat-win-4"}, Case{"D:chat.exe", "chat.exe"},
          Case{"a/b\\c.d.exe", "c.d.exe"}, Case{"dir\\sub/", "sub"}, Case{"chat", "chat"},
          Case{"C:", "."}, Case{"C:\\", "/"}, Case{"", "."}}) {
        SCOPED_TRACE(c.path);
        std::string buf = c.path;
        EXPECT_STREQ(basename(&buf[0]), c.base);
    }
}

TEST(WinsockStartupTest, SocketsNeedWinsockStarted)
{
    // In a child: this process has started Winsock for the other tests.
    auto r = run_in_child([] {
        struct addrinfo *res;
        fd_set set;
        FD_ZERO(&set);
        struct timeval tv = {0, 0};
        bool refused = socket(AF_INET, SOCK_STREAM, 0) == INVALID_SOCKET &&
                       WSAGetLastError() == WSANOTINITIALISED &&
                       getaddrinfo("127.0.0.1", "1", NULL, &res) == WSANOTINITIALISED &&
                       select(0, &set, NULL, NULL, &tv) == SOCKET_ERROR &&
                       WSAGetLastError() == WSANOTINITIALISED;
        _exit(refused ? 0 : 1);
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe();
}

TEST(WinsockStartupTest, VersionsFromOneOneToTwoTwo)
{
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
}

// Real sockets on loopback, through the layer alone.
class WinsockSocketTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }

    void TearDown() override
    {
        for (SOCKET s : opened)
            closesocket(s);
    }

    SOCKET track(SOCKET s)
    {
        if (s != INVALID_SOCKET)
            opened.push_back(s);
        return s;
    }

    static struct addrinfo *loopback(int port)
    {
        struct addrinfo hints = {}, *res = NULL;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_family = AF_INET;
        EXPECT_EQ(getaddrinfo("127.0.0.1", std::to_string(port).c_str(), &hints, &res), 0);
        return res;
    }

    SOCKET listening(int port)
    {
        struct addrinfo *res = loopback(port);
        SOCKET s = track(socket(res->ai_family, res->ai_socktype, res->ai_protocol));
        int yes = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char *)&yes, sizeof yes);
        EXPECT_EQ(bind(s, res->ai_addr, (int)res->ai_addrlen), 0) << WSAGetLastError();
        EXPECT_EQ(listen(s, 10), 0);
        freeaddrinfo(res);
        return s;
    }

    // A non-blocking connect started, as the Windows client starts one.
    SOCKET connecting(int port)
    {
        struct addrinfo *res = loopback(port);
        SOCKET s = track(socket(res->ai_family, res->ai_socktype, res->ai_protocol));
        u_long one = 1;
        EXPECT_EQ(ioctlsocket(s, FIONBIO, &one), 0);
        EXPECT_EQ(connect(s, res->ai_addr, (int)res->ai_addrlen), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        freeaddrinfo(res);
        return s;
    }

    SOCKET accepted(SOCKET listener)
    {
        struct sockaddr_storage addr;
        int len = sizeof addr;
        return track(accept(listener, (struct sockaddr *)&addr, &len));
    }

    // One wait with s in the read and except sets, as the Windows loop
    // watches a connecting client.
    struct Report {
        int rv;
        bool read, except;
    };
    static Report wait(SOCKET s, int ms)
    {
        fd_set readfds, exceptfds;
        FD_ZERO(&readfds);
        FD_ZERO(&exceptfds);
        FD_SET(s, &readfds);
        FD_SET(s, &exceptfds);
        struct timeval tv = {ms / 1000, ms % 1000 * 1000};
        int rv = select(256, &readfds, NULL, &exceptfds, &tv);
        return {rv, FD_ISSET(s, &readfds) != 0, FD_ISSET(s, &exceptfds) != 0};
    }

    static int so_error(SOCKET s)
    {
        int error = -1;
        int len = sizeof error;
        EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&error, &len), 0);
        return error;
    }

    std::vector<SOCKET> opened;
};

// As on a Windows host, which sends its SYN again before it gives up, a
// refused connect shows no sooner than a second after the attempt; and
// then in the except set only.
TEST_F(WinsockSocketTest, ARefusedConnectShowsInTheExceptSetOnlyASecondAfterTheAttempt)
{
    auto t0 = std::chrono::steady_clock::now();
    SOCKET s = connecting(free_port()); // nothing listens there
    Report r = wait(s, 500);
    EXPECT_EQ(r.rv, 0) << "shown too soon";
    EXPECT_FALSE(r.read || r.except);
    r = wait(s, 2000);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(1200)) << "the wait did not end when it was due";
    EXPECT_EQ(r.rv, 1);
    EXPECT_FALSE(r.read);
    EXPECT_TRUE(r.except);
    EXPECT_EQ(so_error(s), WSAECONNREFUSED);
    // And so on every later wait, at once, until it is closed.
    t0 = std::chrono::steady_clock::now();
    r = wait(s, 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    EXPECT_EQ(r.rv, 1);
    EXPECT_FALSE(r.read);
    EXPECT_TRUE(r.except);
}

// Waiting for it to show costs nothing: the wait sleeps until it is due.
TEST_F(WinsockSocketTest, WaitingForARefusalToShowSleeps)
{
    SOCKET s = connecting(free_port()); // nothing listens there
    std::clock_t cpu = std::clock();
    Report r = wait(s, 2000);
    EXPECT_EQ(r.rv, 1);
    EXPECT_TRUE(r.except);
    EXPECT_LT(double(std::clock() - cpu) / CLOCKS_PER_SEC, 0.1);
}

// A line typed while the connect is pending goes nowhere, and does not
// take the connect's error with it.
TEST_F(WinsockSocketTest, ASendOnAPendingConnectFailsAndLeavesItsOutcomeToSelect)
{
    SOCKET s = connecting(free_port());                         // nothing listens there
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // refused by now
    EXPECT_EQ(send(s, "lost\n", 5, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    char buf[8];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    Report r = wait(s, 2000);
    EXPECT_EQ(r.rv, 1);
    EXPECT_FALSE(r.read);
    EXPECT_TRUE(r.except);
    EXPECT_EQ(so_error(s), WSAECONNREFUSED);
}

TEST_F(WinsockSocketTest, ASendOnAConnectThatSucceededGoesOut)
{
    int port = free_port();
    SOCKET listener = listening(port);
    SOCKET s = connecting(port);
    SOCKET peer = accepted(listener);
    ASSERT_NE(peer, INVALID_SOCKET);
    EXPECT_EQ(send(s, "hi", 2, 0), 2);
    char buf[8];
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 2);
}

TEST_F(WinsockSocketTest, ASuccessfulConnectIsNotReportedUntilDataArrives)
{
    int port = free_port();
    SOCKET listener = listening(port);
    SOCKET s = connecting(port);
    Report r = wait(s, 300);
    EXPECT_EQ(r.rv, 0);
    EXPECT_FALSE(r.read);
    EXPECT_FALSE(r.except);

    SOCKET peer = accepted(listener);
    ASSERT_NE(peer, INVALID_SOCKET);
    EXPECT_EQ(send(peer, "hi", 2, 0), 2);
    r = wait(s, 2000);
    EXPECT_EQ(r.rv, 1);
    EXPECT_TRUE(r.read);
    EXPECT_FALSE(r.except);
    char buf[8];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 2);
    EXPECT_EQ(so_error(s), 0);
}

// A connect the server's queue took is a connection made, even when the
// server goes away before anyone looked: closing the listener resets it.
// That shows as a lost connection (readable, an empty or failed receive),
// never as a failed connect in the except set.
TEST_F(WinsockSocketTest, AQueuedConnectResetBeforeTheFirstWaitIsALostConnection)
{
    int port = free_port();
    SOCKET listener = listening(port);
    SOCKET s = connecting(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // queued by now
    closesocket(listener);
    opened.erase(std::find(opened.begin(), opened.end(), listener));
    Report r = wait(s, 2000);
    EXPECT_EQ(r.rv, 1);
    EXPECT_TRUE(r.read);
    EXPECT_FALSE(r.except);
    char buf[8];
    EXPECT_LE(recv(s, buf, sizeof buf, 0), 0);
}

TEST_F(WinsockSocketTest, APeerThatClosesIsReadableWithAnEmptyReceive)
{
    int port = free_port();
    SOCKET listener = listening(port);
    SOCKET s = connecting(port);
    SOCKET peer = accepted(listener);
    closesocket(peer);
    opened.pop_back();
    Report r = wait(s, 2000);
    EXPECT_TRUE(r.read);
    EXPECT_FALSE(r.except);
    char buf[8];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 0);
    EXPECT_EQ(so_error(s), 0);
}

TEST_F(WinsockSocketTest, ReadyMembersStayInTheirOrderAndTheRestLeave)
{
    int port = free_port();
    SOCKET listener = listening(port);
    SOCKET quiet = connecting(port);
    SOCKET talking = connecting(port);
    SOCKET quiet_peer = accepted(listener);
    SOCKET talking_peer = accepted(listener);
    ASSERT_NE(quiet_peer, INVALID_SOCKET);
    ASSERT_EQ(send(talking_peer, "x", 1, 0), 1);

    fd_set readfds;
    FD_ZERO(&readfds);
    for (SOCKET s : {listener, quiet, talking})
        FD_SET(s, &readfds);
    struct timeval tv = {2, 0};
    EXPECT_EQ(select(256, &readfds, NULL, NULL, &tv), 1);
    EXPECT_EQ(members(readfds), std::vector<SOCKET>{talking});
}

TEST_F(WinsockSocketTest, AWaitOnEmptySetsIsRejected)
{
    fd_set readfds, exceptfds;
    FD_ZERO(&readfds);
    FD_ZERO(&exceptfds);
    struct timeval tv = {0, 40000};
    EXPECT_EQ(select(256, &readfds, NULL, &exceptfds, &tv), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(select(256, NULL, NULL, NULL, &tv), SOCKET_ERROR);
}

TEST_F(WinsockSocketTest, ABusyPortFailsToBindWithItsCodeAndText)
{
    // A socket that asked to reuse the address is refused access.
    struct Case {
        int reuse;
        int code;
        const char *line;
    };
    int port = free_port();
    listening(port);
    for (const Case &c : {Case{0, WSAEADDRINUSE, "WW bind: Address already in use\n"},
                          Case{1, WSAEACCES, "WW bind: Permission denied\n"}}) {
        SCOPED_TRACE(c.reuse ? "SO_REUSEADDR" : "no SO_REUSEADDR");
        struct addrinfo *res = loopback(port);
        SOCKET s = track(socket(res->ai_family, res->ai_socktype, res->ai_protocol));
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, (const char *)&c.reuse, sizeof c.reuse);
        EXPECT_EQ(bind(s, res->ai_addr, (int)res->ai_addrlen), SOCKET_ERROR);
        freeaddrinfo(res);
        EXPECT_EQ(WSAGetLastError(), c.code);
        ::testing::internal::CaptureStderr();
        wsa_perror("WW bind");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST_F(WinsockSocketTest, AShutDownSocketIsReadableOnlyOnceItsPeerHasClosed)
{
    int port = free_port();
    SOCKET listener = listening(port);
    SOCKET peer = connecting(port);
    SOCKET s = accepted(listener);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(send(peer, "unread", 6, 0), 6);
    ASSERT_EQ(shutdown(s, SD_BOTH), 0);

    fd_set readfds;
    FD_ZERO(&readfds);
    FD_SET(s, &readfds);
    struct timeval tv = {0, 300000};
    EXPECT_EQ(select(256, &readfds, NULL, NULL, &tv), 0);
    EXPECT_EQ(send(s, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);

    closesocket(peer);
    FD_ZERO(&readfds);
    FD_SET(s, &readfds);
    tv = {2, 0};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(select(256, &readfds, NULL, NULL, &tv), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    char buf[8];
    EXPECT_LE(recv(s, buf, sizeof buf, 0), 0);
}

TEST_F(WinsockSocketTest, ResolverFailuresAreWinsockCodes)
{
    struct addrinfo hints = {}, *res = NULL;
    hints.ai_socktype = SOCK_STREAM;
    EXPECT_EQ(getaddrinfo("127.0.0.1", "no-such-service", &hints, &res), WSATYPE_NOT_FOUND);
    EXPECT_EQ(res, nullptr);
    hints.ai_flags = 0x7fff0000; // no such flags
    EXPECT_EQ(getaddrinfo("127.0.0.1", "1", &hints, &res), WSAEINVAL);
}

TEST_F(WinsockSocketTest, AddressesComeInWinsocksLayoutAndConvertToText)
{
    struct addrinfo hints = {}, *res = NULL;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    ASSERT_EQ(getaddrinfo("::1", "60000", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, AF_INET6);
    EXPECT_EQ(res->ai_addrlen, sizeof(struct sockaddr_in6));
    char host[INET6_ADDRSTRLEN];
    auto *in6 = (struct sockaddr_in6 *)res->ai_addr;
    EXPECT_STREQ(inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host), "::1");
    const unsigned char *port = (const unsigned char *)&in6->sin6_port;
    EXPECT_EQ(port[0] << 8 | port[1], 60000); // network order
    // Too small a buffer fails, with a code.
    char tiny[2];
    EXPECT_EQ(inet_ntop(AF_INET6, &in6->sin6_addr, tiny, sizeof tiny), nullptr);
    freeaddrinfo(res);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
}

TEST_F(WinsockSocketTest, ASendToAResetPeerFailsWithoutASignal)
{
    int port = free_port();
    SOCKET listener = listening(port);
    SOCKET s = connecting(port);
    SOCKET peer = accepted(listener);
    u_long off = 0;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &off), 0);
    closesocket(peer);
    opened.pop_back();
    // The first send may still go out; the peer's reset then fails the next.
    int rv = 0;
    for (int i = 0; i < 50 && rv != SOCKET_ERROR; i++) {
        rv = send(s, "x", 1, 0);
        usleep(10000);
    }
    EXPECT_EQ(rv, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(WinsockSocketTest, ABlockingSendThatTimesOutFailsWhole)
{
    int port = free_port();
    SOCKET listener = listening(port);
    SOCKET s = connecting(port);
    SOCKET peer = accepted(listener); // never reads
    ASSERT_NE(peer, INVALID_SOCKET);
    u_long off = 0;
    ASSERT_EQ(ioctlsocket(s, FIONBIO, &off), 0);
    DWORD timeout = 200;
    ASSERT_EQ(setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&timeout, sizeof timeout), 0);

    static char chunk[1 << 16];
    int rv = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000 && rv != SOCKET_ERROR; i++)
        rv = send(s, chunk, sizeof chunk, 0);
    EXPECT_EQ(rv, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// What Winsock shows of a socket that Linux does not (a failed connect, a
// shutdown) is kept for each socket on its own: more sockets than a set
// holds keep theirs, and one kind of fact does not crowd out another.
TEST_F(WinsockSocketTest, ManySocketsEachKeepTheirShutdownOrFailedConnect)
{
    const int many = 70; // more than the 64 handles of a set
    int port = free_port();
    SOCKET listener = listening(port);
    std::vector<SOCKET> shut, refused;
    for (int i = 0; i < many; i++) {
        connecting(port);
        SOCKET peer = accepted(listener);
        ASSERT_NE(peer, INVALID_SOCKET);
        ASSERT_EQ(shutdown(peer, SD_SEND), 0);
        ASSERT_EQ(shutdown(peer, SD_RECEIVE), 0); // both ways now
        shut.push_back(peer);
    }
    int nobody = free_port();
    for (int i = 0; i < many; i++)
        refused.push_back(connecting(nobody));

    std::vector<SOCKET> wrong;
    for (SOCKET s : shut) {
        char buf[8];
        bool sends = send(s, "x", 1, 0) != SOCKET_ERROR || WSAGetLastError() != WSAESHUTDOWN;
        bool receives =
            recv(s, buf, sizeof buf, 0) != SOCKET_ERROR || WSAGetLastError() != WSAESHUTDOWN;
        if (sends || receives)
            wrong.push_back(s);
    }
    EXPECT_EQ(wrong, std::vector<SOCKET>{}) << "shut down, yet not refused as such";

    wrong.clear();
    for (SOCKET s : refused) {
        Report r = wait(s, 0);
        if (r.rv != 0 || r.read || r.except)
            wrong.push_back(s);
    }
    EXPECT_EQ(wrong, std::vector<SOCKET>{}) << "a refusal shown before its time";

    // The first wait sleeps until the refusals are due; the rest find theirs.
    wrong.clear();
    for (SOCKET s : refused) {
        Report r = wait(s, 2000);
        if (r.rv != 1 || r.read || !r.except || so_error(s) != WSAECONNREFUSED)
            wrong.push_back(s);
    }
    EXPECT_EQ(wrong, std::vector<SOCKET>{}) << "not shown as refused, in the except set only";
}

// A handle from 256 on is served like any other: a relay accepts a peer
// there and closes it at once.  The layer keeps no state for it, as no
// program of this line connects or shuts down a handle it does not watch;
// one that did fails a check, never losing the fact without a word.
TEST_F(WinsockSocketTest, AHandleBeyondTheTableIsServedButTakesNoState)
{
    const int beyond = (int)wsl::handle_capacity + 44;
    int port = free_port();
    SOCKET listener = listening(port);
    SOCKET s = connecting(port);
    SOCKET peer = accepted(listener);
    ASSERT_NE(peer, INVALID_SOCKET);
    ASSERT_EQ(dup2((int)peer, beyond), beyond) << "descriptor limit too low for this test";
    SOCKET high = track((SOCKET)beyond);
    EXPECT_EQ(send(high, "hi", 2, 0), 2);
    EXPECT_EQ(wait(s, 2000).read, true);
    char buf[8];
    EXPECT_EQ(recv(s, buf, sizeof buf, 0), 2);

    struct Case {
        const char *name;
        SOCKET handle;                    // moved to the handle beyond
        std::function<void(SOCKET)> fact; // records a fact about it there
    };
    int nobody = free_port();
    struct addrinfo *res = loopback(nobody);
    for (const Case &c : {Case{"connect", track(socket(AF_INET, SOCK_STREAM, 0)),
                               [&](SOCKET t) {
                                   u_long one = 1;
                                   ioctlsocket(t, FIONBIO, &one);
                                   connect(t, res->ai_addr, (int)res->ai_addrlen);
                               }},
                          Case{"shutdown", peer, [](SOCKET t) { shutdown(t, SD_SEND); }}}) {
        SCOPED_TRACE(c.name);
        auto r = run_in_child([&] {
            if (dup2((int)c.handle, beyond) != beyond)
                _exit(2);
            c.fact((SOCKET)beyond);
        });
        EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe();
        EXPECT_EQ(r.err.rfind("Assertion failed: s < handle_capacity, file core/winsock_state.cpp, "
                              "line ",
                              0),
                  0u)
            << r.err;
    }
    freeaddrinfo(res);
}

TEST(WinsockErrorTextTest, CodesHaveTextsAndUnknownOnesSaySo)
{
    EXPECT_STREQ(wsa_strerror(0), "No error");
    EXPECT_STREQ(wsa_strerror(WSAECONNREFUSED), "Connection refused");
    EXPECT_STREQ(wsa_strerror(WSAETIMEDOUT), "Connection timed out");
    EXPECT_STREQ(wsa_strerror(12345), "Unknown error 12345");
}

TEST(WinsockKeyboardTest, AKeyIsWaitingWhenDescriptorZeroHasInputOrHasEnded)
{
    // In a child, with a pipe for its standard input.
    auto r = run_in_child([] {
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[0], 0) != 0)
            _exit(2);
        int nothing = _kbhit();
        if (write(fds[1], "a\n", 2) != 2)
            _exit(2);
        int line = _kbhit();
        char buf[4];
        if (read(0, buf, sizeof buf) != 2)
            _exit(2);
        close(fds[1]);
        int end = _kbhit();
        _exit(nothing == 0 && line != 0 && end != 0 ? 0 : 1);
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe();
}

} // namespace
