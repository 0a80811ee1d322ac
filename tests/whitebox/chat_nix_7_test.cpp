// chat-nix-7 from the inside: its source compiled in with main renamed and
// the members of its classes open to the tests, so the table, the objects
// and their operations can be used directly, with the monotonic clock its
// timers read settable.
#include "object_headers.h"

#define PROGRAM_SOURCE "chat-nix-7.cpp"
#include "program_source.h"

#include "adapter.h"

// The adapter: how the program names what the shared cases use, and what it
// has.
struct Program {
    // The program's row of texts (tests/support/programs.cpp), and the
    // signatures, as reported, of the functions only these tests name.
    static inline const harness::Texts &texts = harness::texts_of("chat-nix-7");

    struct sig {
        static constexpr const char *add_fd = "void CONN::add_fd(int)";
        static constexpr const char *server_read = "virtual int CHAT_SERVER::cb_read(int)";
        static constexpr const char *open1_ = "static void CLIENT::open1_(void*)";
        static constexpr const char *after = "static int TIMER::after(int, cb_timer_t, void*)";
    };

    // The reconnection timer's callback.
    static constexpr cb_timer_t open1_ = CLIENT::open1_;

    // Every factory of the program, with its signature as reported.
    static std::vector<whitebox::Factory<CONN>> factories()
    {
        return {{"static CONN* CHAT_CLIENT::factory()", CHAT_CLIENT::factory},
                {"static CONN* CHAT_SERVER::factory()", CHAT_SERVER::factory}};
    }

    // Its objects are made on the heap, the table owning them; an object is a
    // client or a server by its class: the chat classes, derived from the
    // transport that handles what arrives.
    using Client = CHAT_CLIENT;
    using Server = CHAT_SERVER;
    static constexpr whitebox::Table table = whitebox::Table::owning_pointers;
    static constexpr whitebox::KindField<CONN> kind = {};
    static constexpr whitebox::Role<CONN, int> client = {&CONN::open, &CONN::handle,
                                                         &CONN::cb_read};
    static constexpr whitebox::Role<CONN, int> server = client;
    static constexpr whitebox::Callbacks<CONN, int> callbacks = {};

    // CONN's virtual operations (virtual_table.h), and those of a client's
    // alone, which a server answers by doing nothing: the reopen is CLIENT's
    // own, which nothing derived can replace, and connect finishes a connect
    // from the write set.
    static constexpr whitebox::Layout layout = {
        "open 2, open1 3, reopen none, handle 4, cb_read 5, connect 6", "plain"};
    static constexpr whitebox::Named<void (CONN::*)()> client_operations[] = {
        {"open1", &CONN::open1}, {"connect", &CONN::connect}};
};
template struct whitebox::ObjectAdapter<Program>;

// The suites of its cases, as ctest lists them.
#define PROGRAM_TEST ChatNix7Test
#define HEAP_TEST ChatNix7HeapTest

#include "object_cases.h"
#include "object_heap_cases.h"
#include "class_cases.h"
#include "chat_subclass_cases.h"

// EndingClient (chat_subclass_cases.h) with a reopen of its own.  CLIENT's
// reopen is not virtual on this line, so this one only hides it.
class HidingClient : public EndingClient
{
  public:
    void reopen() { printf("HidingClient::reopen\n"); }
};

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
        ops::reset();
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
        EXPECT_EQ(r.err, "WW " + std::string(Program::texts.client_handle) +
                             ": connect fail to 127.0.0.1 port 9 socket " +
                             std::to_string(link.fd[0]) + " rv 0: Success\n");
        EXPECT_EQ(link.pending(), 6u) << "the client read what was waiting";
    }
}
