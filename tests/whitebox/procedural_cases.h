// The connection table, the checks of its operations and the loop's
// dispatch, as every procedural stage has them.  Included by a white-box
// test after the program's source (program_source.h) and its adapter,
// Program, checked by whitebox::ProceduralAdapter (adapter.h), with
// PROGRAM_TEST naming the suite of these cases (ChatNix0Test).
#ifndef CHAT_TESTS_PROCEDURAL_CASES_H
#define CHAT_TESTS_PROCEDURAL_CASES_H

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "whitebox_support.h"

#include "adapter.h"

#ifndef PROGRAM_TEST
#error "define PROGRAM_TEST, the suite of the program's cases (ChatNix0Test), before including this"
#endif

// The adapter's check, should the test not have made it at the adapter.
static_assert(sizeof(whitebox::ProceduralAdapter<Program>) > 0);

using whitebox::Child;
using whitebox::ChildResult;
using whitebox::expect_check_abort;
using whitebox::expect_still_running;
using whitebox::Pair;
using whitebox::read_exact;
using whitebox::read_until;
using whitebox::run_as_program;

// The loop watches only descriptors below FDMAX; a test whose sockets lie
// beyond it would wait for nothing.
static bool watched(const Pair &p)
{
    return p.fd[0] < FDMAX && p.fd[1] < FDMAX;
}

// Every test starts from empty tables and, where there are timers, the real
// clock.
class PROGRAM_TEST : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        memset(conn, 0, sizeof conn);
        // No timers: no table, of size 0.
        std::fill_n(static_cast<char *>(Program::timers.table), Program::timers.size, 0);
        test_clock::reset();
    }
};

TEST_F(PROGRAM_TEST, FactoryTwiceReturnsTheSameFreeSlot)
{
    EXPECT_EQ(conn_factory(), Program::slot(0));
    EXPECT_EQ(conn_factory(), Program::slot(0));
    conn[0].type = CONN_SERVER;
    conn[1].type = CONN_CLIENT;
    EXPECT_EQ(conn_factory(), Program::slot(2));
}

TEST_F(PROGRAM_TEST, FullTableFailsItsCheck)
{
    for (int id = 0; id < CONNMAX; id++)
        conn[id].type = id % 2 ? CONN_CLIENT : CONN_SERVER;
    auto r = run_as_program([] { conn_factory(); });
    expect_check_abort(r, "conn_factory", "0 && \"conn array full\"");
}

// The last slot and the last watched descriptor are inside the ranges.
TEST_F(PROGRAM_TEST, AddFdPutsDescriptorIntoTheSlotsSetUpToTheLastSlot)
{
    conn_add_fd(Program::slot(3), 0);
    conn_add_fd(Program::slot(CONNMAX - 1), 0);
    conn_add_fd(Program::slot(CONNMAX - 1), FDMAX - 1);
    EXPECT_TRUE(FD_ISSET(0, &conn[3].fds));
    EXPECT_FALSE(FD_ISSET(FDMAX - 1, &conn[3].fds));
    EXPECT_TRUE(FD_ISSET(0, &conn[CONNMAX - 1].fds));
    EXPECT_TRUE(FD_ISSET(FDMAX - 1, &conn[CONNMAX - 1].fds));
    EXPECT_FALSE(FD_ISSET(0, &conn[2].fds));
}

// Every operation that takes a connection or a descriptor checks it before
// it reads, prints or changes anything; with timers, so do the client's
// next attempt and the reopen that arms it.
struct BadCall {
    const char *function;
    std::function<void(Program::handle_t h, int fd)> call;
    bool takes_fd;
};

static const std::vector<BadCall> bad_calls = [] {
    std::vector<BadCall> calls = {
        {Program::texts.server_open, [](Program::handle_t h, int) { server_open(h, "0", NULL); },
         false},
        {Program::texts.client_open,
         [](Program::handle_t h, int) { client_open(h, "1", "127.0.0.1"); }, false},
        {Program::texts.client_connect, [](Program::handle_t h, int) { client_connect(h); }, false},
        {"conn_add_fd", [](Program::handle_t h, int fd) { conn_add_fd(h, fd); }, true},
        {Program::texts.server_handle, [](Program::handle_t h, int fd) { server_handle(h, fd); },
         true},
        {Program::server_read_name,
         [](Program::handle_t h, int fd) { Program::server_read(h, fd); }, true},
        {Program::texts.client_handle, [](Program::handle_t h, int fd) { client_handle(h, fd); },
         true},
        {Program::texts.client_read,
         [](Program::handle_t h, int fd) { Program::client_read(h, fd); }, true},
    };
    if (whitebox::has(Program::timers.open1)) {
        calls.push_back({Program::texts.client_attempt,
                         [](Program::handle_t h, int) { Program::timers.open1(h); }, false});
        calls.push_back(
            {"client_reopen", [](Program::handle_t h, int) { Program::timers.reopen(h); }, false});
    }
    return calls;
}();

TEST_F(PROGRAM_TEST, SlotOutOfRangeFailsBeforeAnythingHappens)
{
    Pair pair;
    ASSERT_EQ(write(pair.fd[1], "hello", 5), 5);
    for (const BadCall &c : bad_calls) {
        for (const auto &[name, h] : Program::bad_handles()) {
            SCOPED_TRACE(std::string(c.function) + " on " + name);
            auto r = run_as_program([&, h = h] { c.call(h, pair.fd[0]); });
            expect_check_abort(r, c.function, Program::range_text);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(pair.pending(), 5u) << "the bytes waiting were read";
        }
    }
}

TEST_F(PROGRAM_TEST, DescriptorOutOfRangeFailsBeforeAnythingHappens)
{
    conn[0].type = CONN_SERVER;
    conn[0].sockfd = -1;
    for (const BadCall &c : bad_calls) {
        if (!c.takes_fd)
            continue;
        for (int fd : {-1, FDMAX}) {
            SCOPED_TRACE(std::string(c.function) + " fd " + std::to_string(fd));
            auto r = run_as_program([&] {
                c.call(Program::slot(0), fd);
                // Reached only if the call let the descriptor through.
                printf("set holds fd: %d\n", fd >= 0 && FD_ISSET(fd, &conn[0].fds));
            });
            expect_check_abort(r, c.function, "fd >= 0 && fd < FDMAX");
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(PROGRAM_TEST, DescriptorInTwoSlotsIsDispatchedToBothLowerSlotFirst)
{
    // Two relays share the readable descriptor `from`.  2000 bytes wait on
    // it; the first handler's one read takes 1460 of them, the second's the
    // remaining 540, so which relay forwarded what shows the order.
    Pair from, to0, to1;
    ASSERT_TRUE(watched(from) && watched(to0) && watched(to1));
    for (int id : {0, 1}) {
        conn[id].type = CONN_SERVER;
        conn[id].sockfd = -1;
        FD_SET(from.fd[0], &conn[id].fds);
        if (whitebox::has(Program::add_cb))
            Program::add_cb(Program::slot(id), Program::server_read);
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
    expect_still_running(r);
    EXPECT_EQ(r.err, "");
}

#endif
