// The keyboard poll of the Windows line, stages 1-8: a timer callback that
// sends one typed line on its connection's socket and arms itself again 40
// ms on.  Included after the program's source and the cases of its stage, by
// a test whose namespace kb says how the stage spells it:
//   handle                    what poll_keyboard is given for a connection
//   client()                  a client connection of the table, no socket yet
//   set_socket(h, s)          give it a socket
//   arm(h), walk()            arm the poll as main does; walk the timers
//   poll(h)                   call poll_keyboard directly
//   timers(h)                 the armed timers as text: "poll for it, due S.N"
//   bad_handles(), text       what the poll refuses, and its check
//   sig                       poll_keyboard's name, for its reports
// The suite's fixture must start from empty tables and the real clock.
#ifndef CHAT_TESTS_KEYBOARD_CASES_H
#define CHAT_TESTS_KEYBOARD_CASES_H

using winline::expect_check_abort;
using winline::expect_check_exit;

class SUITE(KeyboardTest) : public SUITE(Test)
{
};

// The child's standard input is in.fd[0], read a byte at a time as main
// sets it up, so that a second typed line stays where the key test sees it.
static void type_into(const whitebox::Pair &in)
{
    if (dup2(in.fd[0], 0) != 0)
        _exit(2);
    setvbuf(stdin, nullptr, _IONBF, 0);
}

// Two lines typed at once are sent one per poll, each on the connection's
// socket, and the poll is always armed again, once, 40 ms after the
// reading at which it ran, also when nothing was typed.
TEST_F(SUITE(KeyboardTest), PollSendsOneTypedLineAndLooksAgainIn40Ms)
{
    whitebox::Pair in, link; // standard input; the client's connection
    ASSERT_EQ(write(in.fd[1], "one\ntwo\n", 8), 8);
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
                     "due: sent 4, poll for it, due 100.080000000\n"
                     "second: sent 8, poll for it, due 100.120000000\n"
                     "empty: sent 8, poll for it, due 100.160000000\n"
                     "again: sent 8, poll for it, due 100.200000000\n");
    EXPECT_EQ(whitebox::read_exact(link.fd[0], 8), "one\ntwo\n");
    EXPECT_EQ(r.err, "");
}

// A line typed while the client has no connection that takes it (its
// connect pending, its socket gone) is read and lost without a word; the
// poll goes on.
TEST_F(SUITE(KeyboardTest), LineThatCannotBeSentIsLostWithoutAMessage)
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
TEST_F(SUITE(KeyboardTest), EndOfKeyboardInputEndsTheProgramInOrder)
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
    expect_check_exit(r, kb::sig, "rv != NULL");
    EXPECT_EQ(r.out, "");
}

// What is no connection of the table fails the poll's first check, before
// the keyboard is looked at and before anything is armed.
TEST_F(SUITE(KeyboardTest), PollRefusesWhatIsNoConnectionBeforeTheKeyboard)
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
        expect_check_abort(r, kb::sig, kb::text);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(in.pending(), 6u) << "the keyboard was read";
    }
}

#endif
