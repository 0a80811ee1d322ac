// chat-win-7 from the inside, on the Linux build of the Windows line: its
// source compiled in with main renamed and the members of its classes open
// to the tests, so the table, the objects and their operations can be used
// directly, with the monotonic clock its timers read settable.
#include "object_headers.h"
#include "windows_line.h"

#define PROGRAM_SOURCE "chat-win-7.cpp"
#include "program_source.h"

#include "adapter.h"

// The adapter: how the program names what the shared cases use, and what it
// has.
struct Program {
    // The program's row of texts (tests/support/programs.cpp), and the
    // signatures, as reported, of the functions only these tests name.
    static inline const harness::Texts &texts = harness::texts_of("chat-win-7");

    struct sig {
        static constexpr const char *server_read = "virtual int CHAT_SERVER::cb_read(SOCKET)";
        static constexpr const char *after = "static int TIMER::after(int, cb_timer_t, void*)";
        static constexpr const char *get_sockfd = "static SOCKET CONN::get_sockfd(CONN*)";
    };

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
    static constexpr whitebox::Role<CONN, SOCKET> client = {&CONN::open, &CONN::handle,
                                                            &CONN::cb_read};
    static constexpr whitebox::Role<CONN, SOCKET> server = client;
    static constexpr whitebox::Callbacks<CONN, SOCKET> callbacks = {};

    // CONN's virtual operations (virtual_table.h), and those of a client's
    // alone, which a server answers by doing nothing: a failed connect is
    // repeated from the except set through a virtual reopen, and there is no
    // connect for the write set.
    static constexpr whitebox::Layout layout = {
        "open 2, open1 3, reopen 4, handle 5, cb_read 6, connect none", "4"};
    static constexpr whitebox::Named<void (CONN::*)()> client_operations[] = {
        {"open1", &CONN::open1}, {"reopen", &CONN::reopen}};

    // No accessor of an object's set: only its socket's.
    static constexpr whitebox::Accessor<CONN, const fd_set *> get_fds = {};
};
template struct whitebox::ObjectAdapter<Program>;

// The suites of its cases, as ctest lists them.
#define PROGRAM_TEST ChatWin7Test
#define HEAP_TEST ChatWin7HeapTest
#define KEYBOARD_TEST ChatWin7KeyboardTest

#include "object_cases.h"
#include "object_heap_cases.h"
#include "class_cases.h"
#include "windows_object_cases.h"
#include "windows_class_cases.h"
#include "keyboard_cases.h"
#include "chat_subclass_cases.h"

// EndingClient (chat_subclass_cases.h) with a reopen of its own, which on
// this line replaces CLIENT's.
class EndingReopeningClient : public EndingClient
{
  public:
    void reopen() override { printf("EndingReopeningClient::reopen\n"); }
};

// A read that returns 0 is the end of the connection to CLIENT::handle,
// whatever is still waiting there: it warns, then calls the reopen of the
// object's class.  CLIENT's own drops the socket and makes the next attempt
// at once; one declared further down replaces it, so the socket stays.
TEST_F(ChatWin7Test, ReadReturningZeroLeadsToTheReopenOfTheObjectsClass)
{
    struct {
        const char *name;
        std::unique_ptr<CONN> (*make)();
        const char *after; // what the child prints after the handler
        int tries;
    } const classes[] = {
        {"EndingClient", [] { return std::unique_ptr<CONN>(new EndingClient); },
         "old socket closed 1, set holds sockfd alone 1, waiting 0\n", 1},
        {"EndingReopeningClient", [] { return std::unique_ptr<CONN>(new EndingReopeningClient); },
         "EndingReopeningClient::reopen\n"
         "old socket closed 0, set holds sockfd alone 1, waiting 6\n",
         0},
    };
    std::string port = std::to_string(harness::free_port()); // nothing listens there
    for (const auto &c : classes) {
        SCOPED_TRACE(c.name);
        ops::reset();
        conn[0] = c.make();
        CONN *obj = conn[0].get();
        strcpy(obj->hostname, "127.0.0.1");
        strcpy(obj->port, port.c_str());
        // The socket pair is made in the child, which then holds its only
        // copy, so its close shows at the far end.
        auto r = run_in_child([&] {
            Pair link;
            if (write(link.fd[1], "unread", 6) != 6)
                _exit(2);
            obj->sockfd = link.fd[0];
            FD_SET(obj->sockfd, &obj->fds);
            printf("old socket %d\n", link.fd[0]);
            obj->handle(link.fd[0]);
            // Nothing is sent to fd[1]: anything it shows is the close of
            // fd[0] (a reset, for the bytes left unread).
            struct pollfd far = {link.fd[1], POLLIN, 0};
            bool closed = poll(&far, 1, 0) == 1;
            printf("old socket closed %d, set holds sockfd alone %d, waiting %zu\n", closed,
                   obj->fds.fd_count == 1 && obj->fds.fd_array[0] == obj->sockfd,
                   closed ? 0 : link.pending());
        });
        EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
        std::string old = r.out.substr(0, r.out.find('\n')).substr(strlen("old socket "));
        EXPECT_EQ(without_info(r.out), "old socket " + old + "\n" + c.after);
        EXPECT_EQ(occurrences(r.out, try_line(port)), c.tries) << r.out;
        EXPECT_EQ(r.err, "WW " + std::string(Program::texts.client_handle) +
                             ": connect fail to 127.0.0.1 port " + port + " socket " + old +
                             " rv 0: No error\n");
    }
}
