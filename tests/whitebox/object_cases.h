// What every object program has in common: the descriptor checks of the
// handlers, the timer table, the client's reconnection through the timer and
// the loop serving a server and a client side by side.  Included by a
// white-box test after object_headers.h, the program's source
// (program_source.h) and its adapter, Program, checked by
// whitebox::ObjectAdapter (adapter.h), with PROGRAM_TEST naming the suite
// of these cases (ChatNix4Test).  A test of the Windows line includes
// windows_line.h before the program.
#ifndef CHAT_TESTS_OBJECT_CASES_H
#define CHAT_TESTS_OBJECT_CASES_H

#include "adapter.h"

#ifndef PROGRAM_TEST
#error "define PROGRAM_TEST, the suite of the program's cases (ChatNix4Test), before including this"
#endif

// The adapter's check, should the test not have made it at the adapter.
static_assert(sizeof(whitebox::ObjectAdapter<Program>) > 0);

#include "operations.h"

using harness::Family;
using harness::Listener;
using harness::Ms;
using harness::Peer;
using whitebox::Child;
using whitebox::ChildResult;
#ifdef CHAT_WINDOWS_LINE
using winline::expect_check_abort;
#else
using whitebox::expect_check_abort;
#endif
using whitebox::dial;
using whitebox::expect_still_running;
using whitebox::Pair;
using whitebox::read_exact;
using whitebox::read_until;
using whitebox::run_in_child;

// How many times what occurs in s.
static inline int occurrences(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        n++;
    return n;
}

// s without its "II" lines, which carry socket numbers and host names.
static inline std::string without_info(const std::string &s)
{
    std::string kept;
    size_t at = 0;
    while (at < s.size()) {
        size_t end = s.find('\n', at);
        end = end == std::string::npos ? s.size() : end + 1;
        if (s.compare(at, 3, "II ") != 0)
            kept += s.substr(at, end - at);
        at = end;
    }
    return kept;
}

static inline bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

static inline int armed_timers()
{
    int n = 0;
    for (const TIMER &t : timer)
        n += t.cb_timer != nullptr;
    return n;
}

// Puts fd into obj's set, as the line's own code does it.
static inline void watch(CONN *obj, ops::socket_type fd)
{
#ifdef CHAT_WINDOWS_LINE
    FD_SET(fd, &obj->fds);
#else
    obj->add_fd(fd);
#endif
}

// What a handler checks a descriptor against.
#ifdef CHAT_WINDOWS_LINE
#define FD_TEXT "fd < FDMAX" // handles are unsigned
#else
#define FD_TEXT "fd >= 0 && fd < FDMAX"
#endif

// The fields of an object, as text, for comparing whole states: those every
// object has, its kind where a field says it, and whether it holds a read
// callback where one is registered.  No socket shows as -1 on both lines.
static inline std::string fields(const CONN *obj)
{
    std::string s = "sockfd " + std::to_string((long long)obj->sockfd) + ", connecting " +
                    std::to_string(obj->connecting) + ", fds {";
    // The Windows layer's FD_ISSET takes no const set.
    fd_set *fds = const_cast<fd_set *>(&obj->fds);
    for (int fd = 0; fd < FDMAX; fd++)
        if (FD_ISSET(fd, fds))
            s += " " + std::to_string(fd);
    s += " }";
    const whitebox::KindField<CONN> &kind = Program::kind;
    if (whitebox::has(kind.field)) {
        int k = obj->*kind.field;
        s += k == kind.free     ? ", free"
             : k == kind.client ? ", client"
             : k == kind.server ? ", server"
                                : ", kind " + std::to_string(k);
    }
    if (whitebox::has(Program::callbacks.cb_read))
        s += obj->*Program::callbacks.cb_read == nullptr ? ", no callback" : ", a callback";
    return s;
}

// What a newly made object holds.
static const std::string fresh_fields =
    std::string("sockfd -1, connecting 0, fds { }") +
    (whitebox::has(Program::kind.field) ? ", free" : "") +
    (whitebox::has(Program::callbacks.cb_read) ? ", no callback" : "");

// What a callback given an object refuses, and the check that refuses it:
// outside a table of objects, whatever is not one of its entries; in one
// of owning pointers, the objects live anywhere and only a null one is
// refused.
static inline std::vector<std::pair<std::string, void *>> bad_objects()
{
    if (Program::table == whitebox::Table::owning_pointers)
        return {{"nullptr", nullptr}};
    static Program::Client outside; // an object of the test's own
    return {{"nullptr", nullptr},
            {"an object outside conn", &outside},
            {"&conn[CONNMAX]", &conn[CONNMAX]}};
}

static const char *const object_text = Program::table == whitebox::Table::objects
                                           ? "obj >= &conn[0] && obj < &conn[CONNMAX]"
                                           : "obj != nullptr";

// The arguments the test timers fired with, in order.
static std::vector<void *> fired;

static void record(void *arg)
{
    fired.push_back(arg);
}

// Arms itself again, due at once, every time it fires.
static void rearm(void *arg)
{
    fired.push_back(arg);
    TIMER::after(0, rearm, arg);
}

class PROGRAM_TEST : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ops::reset();
        fired.clear();
        test_clock::reset();
    }
};

// Every handler and read checks the descriptor before it reads or changes
// anything.  In the child the descriptor just past the range is a live
// socket with bytes waiting, so a missing check shows as a read.
struct FdCall {
    const char *function;
    std::function<void(CONN *client, CONN *server, int fd)> call;
};

static const FdCall fd_calls[] = {
#ifndef CHAT_WINDOWS_LINE
    {Program::sig::add_fd, [](CONN *client, CONN *, int fd) { client->add_fd(fd); }},
#endif
    {Program::texts.client_handle,
     [](CONN *client, CONN *, int fd) { ops::client_handle(client, fd); }},
    {Program::texts.client_read,
     [](CONN *client, CONN *, int fd) { ops::client_read(client, fd); }},
    {Program::texts.server_handle,
     [](CONN *, CONN *server, int fd) { ops::server_handle(server, fd); }},
    {Program::sig::server_read, [](CONN *, CONN *server, int fd) { ops::server_read(server, fd); }},
};

TEST_F(PROGRAM_TEST, DescriptorOutOfRangeFailsBeforeAnythingHappens)
{
    CONN *client = ops::new_client();
    CONN *server = ops::new_server();
    Pair pair;
    ASSERT_EQ(write(pair.fd[1], "hello", 5), 5);
    for (const FdCall &c : fd_calls) {
        for (int fd : {-1, FDMAX}) {
            SCOPED_TRACE(std::string(c.function) + " fd " + std::to_string(fd));
            auto r = run_in_child([&] {
                if (dup2(pair.fd[0], FDMAX) != FDMAX)
                    _exit(2);
                c.call(client, server, fd);
                printf("returned\n"); // reached only if the call let it through
            });
            expect_check_abort(r, c.function, FD_TEXT);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(pair.pending(), 5u) << "the bytes waiting were read";
        }
    }
}

// The timers as the procedural stages have them; those stages' tests go
// into every detail, these only make sure the move into a class kept them.
TEST_F(PROGRAM_TEST, TimerRefusesBadArgumentsBeforeArming)
{
    struct {
        int interval;
        cb_timer_t cb;
        const char *text;
    } const cases[] = {
        {-1, record, "interval >= 0"},
        {INT_MIN, record, "interval >= 0"},
        {-1, nullptr, "interval >= 0"}, // the interval is tested first
        {0, nullptr, "cb_timer != nullptr"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("interval " + std::to_string(c.interval) + (c.cb ? "" : ", no callback"));
        auto r = run_in_child([&] {
            TIMER::after(c.interval, c.cb, nullptr);
            printf("armed %d\n", armed_timers()); // reached only if the call let it through
        });
        expect_check_abort(r, Program::sig::after, c.text);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(PROGRAM_TEST, TimerTableHoldsTenAndTheEleventhFails)
{
    int args[TIMERMAX];
    for (int i = 0; i < TIMERMAX; i++)
        EXPECT_EQ(TIMER::after(60000, record, &args[i]), i);
    for (int i = 0; i < TIMERMAX; i++)
        EXPECT_EQ(timer[i].arg, &args[i]);
    auto r = run_in_child([] { TIMER::after(0, record, nullptr); });
    expect_check_abort(r, Program::sig::after, "id < TIMERMAX && \"timer array full\"");
}

// Every slot is taken, so the callback can arm again only in the slot being
// fired: the walk must have freed it first.  The walk does not come back to
// that slot, so it fires once per walk.
TEST_F(PROGRAM_TEST, WalkFreesASlotBeforeItsCallbackSoItCanRearm)
{
    int args[TIMERMAX];
    test_clock::set(10, 0);
    ASSERT_EQ(TIMER::after(0, rearm, &args[0]), 0);
    for (int i = 1; i < TIMERMAX; i++)
        ASSERT_EQ(TIMER::after(60000, record, &args[i]), i);
    auto r = run_in_child([&] {
        for (int walk = 1; walk <= 2; walk++) {
            TIMER::walk();
            printf("walk %d: fired %zu, slot 0 rearmed %d, armed %d\n", walk, fired.size(),
                   timer[0].cb_timer == rearm && timer[0].arg == &args[0], armed_timers());
        }
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "walk 1: fired 1, slot 0 rearmed 1, armed 10\n"
                     "walk 2: fired 2, slot 0 rearmed 1, armed 10\n");
}

#ifndef CHAT_WINDOWS_LINE
// open1_ is what the reconnection timer calls; it turns its argument back
// into a connection, and refuses one that cannot be.
TEST_F(PROGRAM_TEST, ReconnectCallbackRefusesWhatIsNoObjectOfTheTable)
{
    for (const auto &[name, arg] : bad_objects()) {
        SCOPED_TRACE(name);
        auto r = run_in_child([arg = arg] {
            Program::open1_(arg);
            printf("returned\n"); // reached only if the call let it through
        });
        expect_check_abort(r, Program::sig::open1_, object_text);
        EXPECT_EQ(r.out, "");
    }
}

// The server's end of the connection goes.  The client warns, drops its
// socket and arms one timer that holds the object itself and open1_; when
// it fires, the client tries its stored host and port again, and the one
// timer left watches that pending connect.  The client is not the table's
// first object, so the timer's argument is told apart from the table's
// start.
TEST_F(PROGRAM_TEST, BrokenConnectionArmsOneAttemptThatHoldsTheObject)
{
    auto listener = Listener::open(Family::v4, harness::free_port());
    ASSERT_TRUE(listener) << harness::last_error();
    std::string port = std::to_string(listener->port());

    Pair link, release;
    shutdown(link.fd[1], SHUT_WR); // the client reads the end of the stream
    ops::new_server();
    CONN *obj = ops::new_client();
    strcpy(obj->hostname, "127.0.0.1");
    strcpy(obj->port, port.c_str());
    obj->sockfd = link.fd[0];
    obj->add_fd(link.fd[0]);
    obj->add_fd(0);

    Child child([&] {
        test_clock::set(100, 0);
        ops::client_handle(obj, link.fd[0]);
        const TIMER &t = timer[0];
        printf("timers %d\n", armed_timers());
        printf("timer 0: open1_ %d, this %d, due %ld.%09ld\n", t.cb_timer == Program::open1_,
               t.arg == static_cast<void *>(obj), (long)t.expiry.tv_sec, t.expiry.tv_nsec);
        printf("sockfd %d, old socket open %d, in set %d, stdin in set %d\n", obj->sockfd,
               is_open(link.fd[0]), FD_ISSET(link.fd[0], &obj->fds), FD_ISSET(0, &obj->fds));
        test_clock::set(104, 999999999);
        TIMER::walk();
        printf("before due: timers %d, sockfd %d\n", armed_timers(), obj->sockfd);
        test_clock::set(105, 0);
        TIMER::walk();
        printf("at due: timers %d, socket %d\n", armed_timers(), obj->sockfd != -1);
        fflush(stdout);
        read_exact(release.fd[0], 1); // keep the attempt alive until it is accepted
    });
    auto peer = listener->accept(Ms(2000));
    EXPECT_TRUE(peer) << "no attempt reached the stored host and port";
    ASSERT_EQ(write(release.fd[1], "q", 1), 1);
    ChildResult r = child.wait();

    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.err, "WW " + std::string(Program::texts.client_handle) +
                         ": connect fail to 127.0.0.1 port " + port + " socket " +
                         std::to_string(link.fd[0]) + " rv 0: Success\n");
    EXPECT_EQ(without_info(r.out), "timers 1\n"
                                   "timer 0: open1_ 1, this 1, due 105.000000000\n"
                                   "sockfd -1, old socket open 0, in set 0, stdin in set 1\n"
                                   "before due: timers 1, sockfd -1\n"
                                   "at due: timers 1, socket 1\n");
    EXPECT_EQ(occurrences(r.out, "II " + std::string(Program::texts.client_attempt) +
                                     ": connect try to 127.0.0.1 ("),
              1)
        << r.out;
}
#endif

// A server and a client in one table, each served by its own handler: what
// a peer sends reaches the client through the server, and what is typed
// into the client reaches the peer the same way: the native line watches
// standard input in the client's set, the Windows line polls the keyboard.
TEST_F(PROGRAM_TEST, LoopServesAServerAndAClientEachByItsOwnHandler)
{
    std::string port = std::to_string(harness::free_port());
    Pair in, out; // the child's standard input and output
    Child loop([&] {
        dup2(in.fd[0], 0);
        dup2(out.fd[0], 1);
#ifdef CHAT_WINDOWS_LINE
        setvbuf(stdout, nullptr, _IONBF, 0); // as main leaves it on this line
#else
        setvbuf(stdout, nullptr, _IOLBF, 0);
#endif
        CONN *server = ops::new_server();
        ops::open_server(server, port.c_str(), "127.0.0.1");
        CONN *client = ops::new_client();
        ops::open_client(client, port.c_str(), "127.0.0.1");
#ifdef CHAT_WINDOWS_LINE
        TIMER::after(40, poll_keyboard, client);
#else
        client->add_fd(0);
#endif
        CONN::event_loop();
    });

    std::string seen;
    auto wait_for = [&](const std::function<bool(const std::string &)> &done) {
        seen += read_until(out.fd[1], [&](const std::string &s) { return done(seen + s); });
        return done(seen);
    };
    const std::string accepted =
        "II " + std::string(Program::texts.server_handle) + ": new connection ";
    auto accepts = [&](int n) {
        return [&, n](const std::string &s) { return occurrences(s, accepted) >= n; };
    };

    ASSERT_TRUE(wait_for(accepts(1))) << "the server did not accept the client\n" << seen;
    auto peer = dial(Family::v4, std::stoi(port));
    ASSERT_TRUE(peer) << harness::last_error();
    ASSERT_TRUE(wait_for(accepts(2))) << "the server did not accept the peer\n" << seen;

    ASSERT_TRUE(peer->send_all("from the peer"));
    EXPECT_TRUE(wait_for([](const std::string &s) { return s.find("from the peer") != s.npos; }))
        << seen;
    ASSERT_EQ(write(in.fd[1], "typed\n", 6), 6);
    EXPECT_EQ(peer->recv_exact(6, Ms(2000)), "typed\n");

    EXPECT_EQ(
        occurrences(seen, "II " + std::string(Program::texts.server_open) + ": listen on socket "),
        1)
        << seen;
    EXPECT_EQ(occurrences(seen, "II " + std::string(Program::texts.client_attempt) +
                                    ": connect try to 127.0.0.1 ("),
              1)
        << seen;
    ChildResult r = loop.stop();
    expect_still_running(r);
    EXPECT_EQ(r.err, "");
}

#endif
