// chat-nix-4 from the inside: its source compiled in with main renamed and
// the members of its classes open to the tests, so the static table, the
// objects and their operations can be used directly, with the monotonic
// clock its timers read settable.
#include "object_headers.h"

#define PROGRAM_SOURCE "chat-nix-4.cpp"
#include "program_source.h"

#include "adapter.h"

// The adapter: how the program names what the shared cases use, and what it
// has.
struct Program {
    // The program's row of texts (tests/support/programs.cpp), and the
    // signatures, as reported, of the functions only these tests name.
    static inline const harness::Texts &texts = harness::texts_of("chat-nix-4");

    struct sig {
        static constexpr const char *add_fd = "void CONN::add_fd(int)";
        static constexpr const char *server_read = "int CONN::cb_server_read(int)";
        static constexpr const char *open1_ = "static void CONN::client_open1_(void*)";
        static constexpr const char *after = "static int TIMER::after(int, cb_timer_t, void*)";
        static constexpr const char *factory = "static CONN* CONN::factory()";
    };

    // The reconnection timer's callback.
    static constexpr cb_timer_t open1_ = CONN::client_open1_;

    // Its objects are the table's own; an object is a client or a server by its
    // kind, and each operation is a member named after its role.
    using Client = CONN;
    using Server = CONN;
    static constexpr whitebox::Table table = whitebox::Table::objects;
    static constexpr whitebox::KindField<CONN> kind = {&CONN::type, CONN_FREE, CONN_SERVER,
                                                       CONN_CLIENT};
    static constexpr whitebox::Role<CONN, int> client = {&CONN::client_open, &CONN::client_handle,
                                                         &CONN::cb_client_read};
    static constexpr whitebox::Role<CONN, int> server = {&CONN::server_open, &CONN::server_handle,
                                                         &CONN::cb_server_read};
    static constexpr whitebox::Callbacks<CONN, int> callbacks = {};
};
template struct whitebox::ObjectAdapter<Program>;

// The suites of its cases, as ctest lists them.
#define PROGRAM_TEST ChatNix4Test

#include "object_cases.h"
#include "object_static_cases.h"

// The reconnection callback takes any object of the table, the first and
// the last included, and makes that object's next attempt.
TEST_F(ChatNix4Test, ReconnectCallbackTakesEveryObjectOfTheTable)
{
    for (int i : {0, CONNMAX - 1}) {
        SCOPED_TRACE("conn[" + std::to_string(i) + "]");
        ops::reset();
        auto listener = Listener::open(Family::v4, harness::free_port());
        ASSERT_TRUE(listener) << harness::last_error();
        std::string port = std::to_string(listener->port());
        conn[i].type = CONN_CLIENT;
        strcpy(conn[i].hostname, "127.0.0.1");
        strcpy(conn[i].port, port.c_str());

        Pair release;
        Child child([&] {
            CONN::client_open1_(&conn[i]);
            printf("socket %d\n", conn[i].sockfd != -1);
            fflush(stdout);
            read_exact(release.fd[0], 1); // keep the attempt alive until it is accepted
        });
        auto peer = listener->accept(Ms(2000));
        EXPECT_TRUE(peer) << "no attempt reached the stored host and port";
        ASSERT_EQ(write(release.fd[1], "q", 1), 1);
        ChildResult r = child.wait();
        EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
        EXPECT_EQ(without_info(r.out), "socket 1\n");
        EXPECT_EQ(occurrences(r.out, "II " + std::string(Program::texts.client_attempt) +
                                         ": connect try to 127.0.0.1 ("),
                  1)
            << r.out;
        EXPECT_EQ(r.err, "");
    }
}
