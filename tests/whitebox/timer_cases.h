// The timer table and the client's reconnection of a procedural program
// with timers.
// Included after procedural_cases.h, with TIMER_TEST and REOPEN_TEST
// naming these cases' suites (ChatNix1TimerTest, ChatNix1ReopenTest).  A
// timer's argument is a connection handle.
#ifndef CHAT_TESTS_TIMER_CASES_H
#define CHAT_TESTS_TIMER_CASES_H

#include <climits>
#include <fcntl.h>
#include <type_traits>
#include <vector>

#include "procedural_cases.h"

#if !defined(TIMER_TEST) || !defined(REOPEN_TEST)
#error "define TIMER_TEST and REOPEN_TEST, the suites of the timer cases, before including this"
#endif

static_assert(std::is_same<decltype(timer[0].arg), Program::handle_t>::value,
              "a timer carries a connection handle");

// The arguments the test callbacks were fired with, in firing order.
static std::vector<Program::handle_t> fired;

static void record(Program::handle_t arg)
{
    fired.push_back(arg);
}

// Arms itself again with the same interval each time it fires.
static int rearm_interval;

static void rearm(Program::handle_t arg)
{
    fired.push_back(arg);
    after(rearm_interval, rearm, arg);
}

static int armed_timers()
{
    int n = 0;
    for (const timer_rec &t : timer)
        n += t.cb_timer != NULL;
    return n;
}

static struct timespec ns_before(struct timespec t)
{
    if (t.tv_nsec > 0)
        return {t.tv_sec, t.tv_nsec - 1};
    return {t.tv_sec - 1, 999999999};
}

class TIMER_TEST : public PROGRAM_TEST
{
  protected:
    void SetUp() override
    {
        PROGRAM_TEST::SetUp();
        fired.clear();
    }
};

TEST_F(TIMER_TEST, ZeroIntervalFiresAtTheNextWalkWithItsArgument)
{
    // The real clock: after and the walk must read the same one.
    EXPECT_EQ(after(0, record, Program::slot(7)), 0);
    timer_walk();
    EXPECT_EQ(fired, std::vector<Program::handle_t>{Program::slot(7)});
    EXPECT_EQ(armed_timers(), 0);
    timer_walk();
    EXPECT_EQ(fired.size(), 1u) << "a one-shot timer fired twice";
}

struct DueCase {
    int interval;
    struct timespec armed_at;
    struct timespec due;
};

static const DueCase due_cases[] = {
    {0, {100, 500000000}, {100, 500000000}},   // due at once
    {999, {100, 500000000}, {101, 499000000}}, // nanoseconds carry into seconds
    {1000, {100, 500000000}, {101, 500000000}},
    {5000, {100, 500000000}, {105, 500000000}},
    {1, {100, 999000000}, {101, 0}},       // carries to exactly zero
    {999, {7, 999999999}, {8, 998999999}}, // the largest carry
    {2500, {0, 0}, {2, 500000000}},
};

// A timer is due from the reading equal to its due time on, and not one
// nanosecond before.
TEST_F(TIMER_TEST, DueTimeIsTheIntervalAfterTheReadingAndDueFromThenOn)
{
    for (const DueCase &c : due_cases) {
        SCOPED_TRACE("interval " + std::to_string(c.interval) + " armed at " +
                     std::to_string(c.armed_at.tv_sec) + "." + std::to_string(c.armed_at.tv_nsec));
        memset(timer, 0, sizeof timer);
        fired.clear();
        test_clock::set(c.armed_at.tv_sec, c.armed_at.tv_nsec);
        int id = after(c.interval, record, Program::slot(4));
        ASSERT_EQ(id, 0);
        EXPECT_EQ(timer[id].expiry.tv_sec, c.due.tv_sec);
        EXPECT_EQ(timer[id].expiry.tv_nsec, c.due.tv_nsec);

        struct timespec early = ns_before(c.due);
        test_clock::set(early.tv_sec, early.tv_nsec);
        timer_walk();
        EXPECT_TRUE(fired.empty()) << "fired one nanosecond early";

        test_clock::set(c.due.tv_sec, c.due.tv_nsec);
        timer_walk();
        EXPECT_EQ(fired, std::vector<Program::handle_t>{Program::slot(4)});
        EXPECT_EQ(armed_timers(), 0);
    }
}

// Timers due at the same walk fire lower slot first, whichever is due first.
TEST_F(TIMER_TEST, TimersDueTogetherFireInSlotOrder)
{
    const int intervals[][2] = {{2000, 0}, {0, 2000}, {500, 500}};
    for (const auto &iv : intervals) {
        SCOPED_TRACE("intervals " + std::to_string(iv[0]) + ", " + std::to_string(iv[1]));
        memset(timer, 0, sizeof timer);
        fired.clear();
        test_clock::set(20, 0);
        ASSERT_EQ(after(iv[0], record, Program::slot(1)), 0);
        ASSERT_EQ(after(iv[1], record, Program::slot(2)), 1);
        test_clock::set(30, 0);
        timer_walk();
        EXPECT_EQ(fired, (std::vector<Program::handle_t>{Program::slot(1), Program::slot(2)}));
    }
}

// The walk frees a slot before its callback runs and does not come back to
// it, so a callback that arms itself again waits for the next walk.
TEST_F(TIMER_TEST, CallbackThatRearmsItselfFiresOncePerWalk)
{
    for (int interval : {0, 40, 1000}) {
        SCOPED_TRACE("interval " + std::to_string(interval));
        memset(timer, 0, sizeof timer);
        fired.clear();
        rearm_interval = interval;
        test_clock::set(5, 0);
        after(interval, rearm, Program::slot(2));

        long due_ns = interval * 1000000L;
        test_clock::set(5 + due_ns / 1000000000, due_ns % 1000000000);
        timer_walk();
        EXPECT_EQ(fired, std::vector<Program::handle_t>{Program::slot(2)});
        EXPECT_EQ(armed_timers(), 1);

        // Due again `interval` after the walk that fired it.
        long again_ns = 2 * due_ns;
        test_clock::set(5 + again_ns / 1000000000, again_ns % 1000000000);
        timer_walk();
        EXPECT_EQ(fired, (std::vector<Program::handle_t>{Program::slot(2), Program::slot(2)}));
        EXPECT_EQ(armed_timers(), 1);
    }
}

// after returns the slot it filled: the lowest free one.
TEST_F(TIMER_TEST, FullTableFailsItsCheckAndAFiredSlotIsReused)
{
    test_clock::set(10, 0);
    for (int i = 0; i < TIMERMAX; i++) {
        // Slots 3 and 6 are due at once; the others much later.
        int interval = i == 3 || i == 6 ? 0 : 60000;
        EXPECT_EQ(after(interval, record, Program::slot(i)), i);
    }
    auto full = run_as_program([] { after(0, record, Program::slot(0)); });
    expect_check_abort(full, "after", "id < TIMERMAX && \"timer array full\"");

    timer_walk();
    EXPECT_EQ(fired, (std::vector<Program::handle_t>{Program::slot(3), Program::slot(6)}));
    EXPECT_EQ(after(60000, record, Program::slot(8)), 3);
    EXPECT_EQ(after(60000, record, Program::slot(9)), 6);
    EXPECT_EQ(timer[3].arg, Program::slot(8));
    EXPECT_EQ(timer[6].arg, Program::slot(9));

    full = run_as_program([] { after(0, record, Program::slot(0)); });
    expect_check_abort(full, "after", "id < TIMERMAX && \"timer array full\"");
}

struct BadTimer {
    int interval;
    cb_timer_t cb;
    const char *text;
};

// The interval is tested first, so it is the one reported when both are bad.
static const BadTimer bad_timers[] = {
    {-1, record, "interval >= 0"}, {INT_MIN, record, "interval >= 0"}, {-1, NULL, "interval >= 0"},
    {0, NULL, "cb_timer != NULL"}, {1000, NULL, "cb_timer != NULL"},
};

TEST_F(TIMER_TEST, BadArgumentsFailTheirChecksBeforeArming)
{
    for (const BadTimer &b : bad_timers) {
        SCOPED_TRACE("interval " + std::to_string(b.interval) + (b.cb ? "" : ", no callback"));
        auto r = run_as_program([&] {
            after(b.interval, b.cb, Program::slot(1));
            printf("armed: %d\n", armed_timers()); // reached only if the call let it through
        });
        expect_check_abort(r, "after", b.text);
        EXPECT_EQ(r.out, "");
    }
}

// The client's way back after a lost or failed connection.
class REOPEN_TEST : public TIMER_TEST
{
};

// A lost or failed connection: the socket goes, and one attempt is armed
// REOPEN_DELAY later.  Whether a connect was pending is left as it was.
TEST_F(REOPEN_TEST, ClosesTheSocketAndArmsOneAttempt)
{
    for (int connecting : {0, 1}) {
        SCOPED_TRACE("connecting " + std::to_string(connecting));
        memset(conn, 0, sizeof conn);
        memset(timer, 0, sizeof timer);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        conn[2].type = CONN_CLIENT;
        conn[2].sockfd = sv[0];
        conn[2].connecting = connecting;
        FD_SET(sv[0], &conn[2].fds);
        FD_SET(0, &conn[2].fds); // standard input stays watched

        test_clock::set(50, 250000000);
        Program::timers.reopen(Program::slot(2));

        int rc = fcntl(sv[0], F_GETFD);
        int err = errno;
        EXPECT_EQ(rc, -1) << "the socket is still open";
        EXPECT_EQ(err, EBADF);
        EXPECT_FALSE(FD_ISSET(sv[0], &conn[2].fds));
        EXPECT_TRUE(FD_ISSET(0, &conn[2].fds));
        EXPECT_EQ(conn[2].sockfd, -1);
        EXPECT_EQ(conn[2].connecting, connecting);
        EXPECT_EQ(conn[2].type, CONN_CLIENT);

        ASSERT_EQ(armed_timers(), 1);
        const timer_rec &t = timer[0];
        EXPECT_TRUE(t.cb_timer == Program::timers.open1);
        EXPECT_EQ(t.arg, Program::slot(2));
        EXPECT_EQ(t.expiry.tv_sec, 55);
        EXPECT_EQ(t.expiry.tv_nsec, 250000000);
        close(sv[1]);
    }
}

// A client waiting to connect again has no socket; the loop must not take
// that -1 to the write set, whatever the set holds.  Slot 1's connect
// completes on the last watched descriptor, so the set is not empty and its
// highest bit is set.  Slot 0 comes first: were it given the completion, it
// would fail on its missing socket before slot 1 is served.
TEST_F(REOPEN_TEST, LoopGivesNoCompletionToAClientWithoutSocket)
{
    conn[0].type = CONN_CLIENT;
    conn[0].sockfd = -1;
    conn[1].type = CONN_CLIENT;
    conn[1].connecting = 1;
    strcpy(conn[1].hostname, "127.0.0.1");
    strcpy(conn[1].port, "1");
    if (whitebox::has(Program::add_cb)) {
        Program::add_cb(Program::slot(0), Program::client_read);
        Program::add_cb(Program::slot(1), Program::client_read);
    }

    // link: slot 1's socket, already connected.  out: stands in for
    // standard output, where the client copies what its socket brings.
    Pair link, out;
    ASSERT_TRUE(watched(link) && watched(out));
    Child loop([&] {
        dup2(link.fd[0], FDMAX - 1);
        conn[1].sockfd = FDMAX - 1;
        dup2(out.fd[0], 1);
        conn_event_loop();
    });
    // Slot 1 reads its socket only once its connect has completed.
    ASSERT_EQ(write(link.fd[1], "ping", 4), 4);
    std::string got =
        read_until(out.fd[1], [](const std::string &s) { return s.find("ping") != s.npos; });
    EXPECT_NE(got.find("ping"), std::string::npos) << "slot 1 was not served";
    ChildResult r = loop.stop();
    expect_still_running(r);
    EXPECT_EQ(r.err, "");
}

#endif
