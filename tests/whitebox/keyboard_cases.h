// The keyboard poll of the Windows line: a timer callback that sends one
// typed line on its connection's socket and arms itself again 40 ms on.
// Included after the program's source and the cases of its line (after
// windows_object_cases.h), by a test of an object program.  The namespace
// kb below says how the program spells what the cases use:
//   handle                    what poll_keyboard is given for a connection
//   client()                  a client connection of the table, no socket yet
//   set_socket(h, s)          give it a socket
//   arm(h), walk()            arm the poll as main does; walk the timers
//   poll(h)                   call poll_keyboard directly
//   timers(h)                 the armed timers as text: "poll for it, due S.N"
//   bad_handles(), text       what the poll refuses, and its check
// Its reports name poll_keyboard as the program's row of texts does
// (Program::texts.keyboard).  KEYBOARD_TEST names these cases' suite
// (ChatWin4KeyboardTest), derived from the program's, whose fixture starts
// from empty tables and the real clock.
#ifndef CHAT_TESTS_KEYBOARD_CASES_H
#define CHAT_TESTS_KEYBOARD_CASES_H

#ifndef KEYBOARD_TEST
#error "define KEYBOARD_TEST, the suite of the keyboard cases (ChatWin4KeyboardTest), before this"
#endif

using winline::expect_check_abort;
using winline::expect_check_exit;

// The poll takes what a callback given an object takes (object_cases.h):
// in a table of objects only its own, the last one included.
namespace kb
{
typedef CONN *handle;

// A client in the table's last entry, each one before it taken by a server.
inline handle client()
{
    for (int i = 0; i < CONNMAX - 1; i++)
        ops::new_server();
    return ops::new_client();
}

inline void set_socket(handle h, SOCKET s)
{
    h->sockfd = s;
}

inline void arm(handle h)
{
    TIMER::after(40, poll_keyboard, h);
}

inline void walk()
{
    TIMER::walk();
}

inline void poll(void *h)
{
    poll_keyboard(h);
}

inline std::string timers(handle h)
{
    std::string s;
    for (const TIMER &t : timer) {
        if (t.cb_timer == nullptr)
            continue;
        s += s.empty() ? "" : "; ";
        s += t.cb_timer == poll_keyboard && t.arg == static_cast<void *>(h) ? "poll for it"
                                                                            : "another timer";
        char due[40];
        snprintf(due, sizeof due, ", due %ld.%09ld", (long)t.expiry.tv_sec, (long)t.expiry.tv_nsec);
        s += due;
    }
    return s.empty() ? "no timer" : s;
}

const char *const text = object_text;

inline std::vector<std::pair<std::string, void *>> bad_handles()
{
    return bad_objects();
}
} // namespace kb

class KEYBOARD_TEST : public PROGRAM_TEST
{
};

// The child's standard input is in.fd[0].
static void type_into(const whitebox::Pair &in)
{
    if (dup2(in.fd[0], 0) != 0)
        _exit(2);
}

// What is typed goes at the poll that finds it, as one read takes it: two
// lines typed at once together, NUL bytes included, on the connection's
// socket.  The poll is always armed again, once, 40 ms after the reading at
// which it ran, also when nothing was typed.
TEST_F(KEYBOARD_TEST, PollSendsWhatIsTypedAndLooksAgainIn40Ms)
{
    whitebox::Pair in, link; // standard input; the client's connection
    const std::string typed("one\0\ntwo\n", 9);
    ASSERT_EQ(write(in.fd[1], typed.data(), typed.size()), 9);
    kb::handle h = kb::client();
    kb::set_socket(h, link.fd[1]);
    auto r = whitebox::run_in_child([&] {
        type_into(in);
        test_clock::set(100, 0);
        kb::arm(h);
        const struct {
            const char *name;
            long ns;
        } walks[] = {
            {"early", 39999999},  {"due", 40000000},    {"second", 80000000},
            {"empty", 120000000}, {"again", 160000000},
        };
        for (const auto &w : walks) {
            test_clock::set(100, w.ns);
            kb::walk();
            printf("%s: sent %zu, %s\n", w.name, link.pending(), kb::timers(h).c_str());
        }
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "early: sent 0, poll for it, due 100.040000000\n"
                     "due: sent 9, poll for it, due 100.080000000\n"
                     "second: sent 9, poll for it, due 100.120000000\n"
                     "empty: sent 9, poll for it, due 100.160000000\n"
                     "again: sent 9, poll for it, due 100.200000000\n");
    EXPECT_EQ(whitebox::read_exact(link.fd[0], 9), typed);
    EXPECT_EQ(r.err, "");
}

// A line typed while the client has no connection that takes it (its
// connect pending, its socket gone) is read and lost without a word; the
// poll goes on.
TEST_F(KEYBOARD_TEST, LineThatCannotBeSentIsLostWithoutAMessage)
{
    whitebox::Pair in;
    ASSERT_EQ(write(in.fd[1], "lost\n", 5), 5);
    kb::handle h = kb::client();
    kb::set_socket(h, INVALID_SOCKET);
    auto r = whitebox::run_in_child([&] {
        type_into(in);
        test_clock::set(7, 0);
        kb::poll(h);
        printf("%s\n", kb::timers(h).c_str());
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "poll for it, due 7.040000000\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(in.pending(), 0u) << "the line was not read";
}

// The end of keyboard input is a condition outside the program: the poll
// ends it in order.
TEST_F(KEYBOARD_TEST, EndOfKeyboardInputEndsTheProgramInOrder)
{
    whitebox::Pair in, link;
    shutdown(in.fd[1], SD_SEND);
    kb::handle h = kb::client();
    kb::set_socket(h, link.fd[1]);
    auto r = whitebox::run_in_child([&] {
        type_into(in);
        kb::poll(h);
        printf("returned\n"); // reached only if the end went unnoticed
    });
    expect_check_exit(r, Program::texts.keyboard, "rv != NULL");
    EXPECT_EQ(r.out, "");
}

// What is no connection of the table fails the poll's first check, before
// the keyboard is looked at and before anything is armed.
TEST_F(KEYBOARD_TEST, PollRefusesWhatIsNoConnectionBeforeTheKeyboard)
{
    whitebox::Pair in;
    ASSERT_EQ(write(in.fd[1], "typed\n", 6), 6);
    for (const auto &[name, bad] : kb::bad_handles()) {
        SCOPED_TRACE(name);
        auto r = whitebox::run_in_child([&, bad = bad] {
            type_into(in);
            kb::poll(bad);
            printf("returned\n"); // reached only if the call let it through
        });
        expect_check_abort(r, Program::texts.keyboard, kb::text);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(in.pending(), 6u) << "the keyboard was read";
    }
}

// The poll sends on the socket of the object it is given and on no other,
// and is armed again for that object.  Where objects live anywhere, it is
// given one outside the table, which is served like one of the table's;
// in a table of objects, the last one, beside the first.
TEST_F(KEYBOARD_TEST, PollSendsOnTheSocketOfTheObjectItIsGiven)
{
    whitebox::Pair in, mine, other;
    ASSERT_EQ(write(in.fd[1], "typed\n", 6), 6);
    kb::handle last = kb::client();
    OutsideObject outside;
    const bool anywhere = Program::table == whitebox::Table::owning_pointers;
    kb::handle h = anywhere ? &outside : last;
    kb::set_socket(anywhere ? last : ops::object(conn[0]), other.fd[1]);
    kb::set_socket(h, mine.fd[1]);
    auto r = whitebox::run_in_child([&] {
        type_into(in);
        test_clock::set(7, 0);
        kb::poll(h);
        printf("%s\n", kb::timers(h).c_str());
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "poll for it, due 7.040000000\n");
    EXPECT_EQ(whitebox::read_exact(mine.fd[0], 6), "typed\n");
    EXPECT_EQ(other.pending(), 0u) << "sent on the socket of another object";
    EXPECT_EQ(r.err, "");
}

#endif
