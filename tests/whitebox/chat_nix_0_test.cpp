// chat-nix-0 from the inside: its source compiled in with main renamed, so
// the table and the operations can be called directly.
#define main chat_nix_0_main
#include "chat-nix-0.cpp"
#undef main

#include <functional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "child.h"

using harness::Child;
using harness::ChildResult;
using harness::run_in_child;

namespace
{

class ChatNix0Test : public ::testing::Test
{
  protected:
    void SetUp() override { memset(conn, 0, sizeof conn); }
};

void expect_check_abort(const ChildResult &r, const std::string &function, const std::string &text)
{
    EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe() << "\n" << r.err;
    std::string tail = ": " + function + ": Assertion `" + text + "' failed.\n";
    EXPECT_TRUE(r.err.size() >= tail.size() &&
                r.err.compare(r.err.size() - tail.size(), tail.size(), tail) == 0)
        << "stderr: " << r.err << "expected to end with: " << tail;
}

// A connected pair of local sockets; the test keeps both ends.
struct Pair {
    int fd[2];
    Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~Pair()
    {
        close(fd[0]);
        close(fd[1]);
    }
    size_t pending() const // bytes waiting to be read at fd[0]
    {
        char buf[4096];
        ssize_t n = recv(fd[0], buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 ? n : 0;
    }
};

// Up to n bytes from fd, as many as arrive within two seconds.
std::string read_exact(int fd, size_t n)
{
    std::string got;
    char buf[4096];
    struct pollfd pfd = {fd, POLLIN, 0};
    while (got.size() < n && poll(&pfd, 1, 2000) == 1) {
        ssize_t k = read(fd, buf, std::min(sizeof buf, n - got.size()));
        if (k <= 0)
            break;
        got.append(buf, k);
    }
    return got;
}

} // namespace

TEST_F(ChatNix0Test, FactoryTwiceReturnsTheSameFreeSlot)
{
    EXPECT_EQ(conn_factory(), 0);
    EXPECT_EQ(conn_factory(), 0);
    conn[0].type = CONN_SERVER;
    conn[1].type = CONN_CLIENT;
    EXPECT_EQ(conn_factory(), 2);
}

TEST_F(ChatNix0Test, FullTableFailsItsCheck)
{
    for (int id = 0; id < CONNMAX; id++)
        conn[id].type = id % 2 ? CONN_CLIENT : CONN_SERVER;
    auto r = run_in_child([] { conn_factory(); });
    expect_check_abort(r, "conn_factory", "0 && \"conn array full\"");
}

TEST_F(ChatNix0Test, AddFdPutsDescriptorIntoTheSlotsSet)
{
    conn_add_fd(3, 0);
    conn_add_fd(3, FDMAX - 1);
    EXPECT_TRUE(FD_ISSET(0, &conn[3].fds));
    EXPECT_TRUE(FD_ISSET(FDMAX - 1, &conn[3].fds));
    EXPECT_FALSE(FD_ISSET(0, &conn[2].fds));
}

// Every operation that takes a slot or a descriptor checks it before it
// reads, prints or changes anything.
struct BadCall {
    const char *function;
    std::function<void(int id, int fd)> call;
    bool takes_fd;
};

static const BadCall bad_calls[] = {
    {"server_open", [](int id, int) { server_open(id, "0", NULL); }, false},
    {"client_open", [](int id, int) { client_open(id, "1", "127.0.0.1"); }, false},
    {"client_connect", [](int id, int) { client_connect(id); }, false},
    {"conn_add_fd", [](int id, int fd) { conn_add_fd(id, fd); }, true},
    {"server_handle", [](int id, int fd) { server_handle(id, fd); }, true},
    {"cb_server_read", [](int id, int fd) { cb_server_read(id, fd); }, true},
    {"client_handle", [](int id, int fd) { client_handle(id, fd); }, true},
    {"cb_client_read", [](int id, int fd) { cb_client_read(id, fd); }, true},
};

TEST_F(ChatNix0Test, SlotOutOfRangeFailsBeforeAnythingHappens)
{
    Pair pair;
    ASSERT_EQ(write(pair.fd[1], "hello", 5), 5);
    for (const BadCall &c : bad_calls) {
        for (int id : {-1, CONNMAX}) {
            SCOPED_TRACE(std::string(c.function) + " id " + std::to_string(id));
            auto r = run_in_child([&] { c.call(id, pair.fd[0]); });
            expect_check_abort(r, c.function, "id >= 0 && id < CONNMAX");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(pair.pending(), 5u) << "the bytes waiting were read";
        }
    }
}

TEST_F(ChatNix0Test, DescriptorOutOfRangeFailsBeforeAnythingHappens)
{
    conn[0].type = CONN_SERVER;
    conn[0].sockfd = -1;
    for (const BadCall &c : bad_calls) {
        if (!c.takes_fd)
            continue;
        for (int fd : {-1, FDMAX}) {
            SCOPED_TRACE(std::string(c.function) + " fd " + std::to_string(fd));
            auto r = run_in_child([&] {
                c.call(0, fd);
                // Reached only if the call let the descriptor through.
                printf("set holds fd: %d\n", fd >= 0 && FD_ISSET(fd, &conn[0].fds));
            });
            expect_check_abort(r, c.function, "fd >= 0 && fd < FDMAX");
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(ChatNix0Test, DescriptorInTwoSlotsIsDispatchedToBothLowerSlotFirst)
{
    // Two relays share the readable descriptor `from`.  2000 bytes wait on
    // it; the first handler's one read takes 1460 of them, the second's the
    // remaining 540, so which relay forwarded what shows the order.
    Pair from, to0, to1;
    for (int id : {0, 1}) {
        conn[id].type = CONN_SERVER;
        conn[id].sockfd = -1;
        FD_SET(from.fd[0], &conn[id].fds);
    }
    FD_SET(to0.fd[0], &conn[0].fds);
    FD_SET(to1.fd[0], &conn[1].fds);

    std::string chunk;
    for (int i = 0; i < 2000; i++)
        chunk += char(i % 251);
    ASSERT_EQ(write(from.fd[1], chunk.data(), chunk.size()), (ssize_t)chunk.size());

    Child loop([] { conn_event_loop(); });
    EXPECT_EQ(read_exact(to0.fd[1], CHUNK), chunk.substr(0, CHUNK));
    EXPECT_EQ(read_exact(to1.fd[1], 2000 - CHUNK), chunk.substr(CHUNK));
    ChildResult r = loop.stop();
    EXPECT_TRUE(r.timed_out || r.status.signal == SIGKILL) << "the loop ended by itself: " << r.err;
    EXPECT_EQ(r.err, "");
}
