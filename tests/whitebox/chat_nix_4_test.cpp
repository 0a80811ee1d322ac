// chat-nix-4 from the inside: its source compiled in with main renamed and
// the members of its classes open to the tests, so the static table, the
// objects and their operations can be used directly, with the monotonic
// clock its timers read settable.
#include "object_headers.h"

#define PROGRAM_SOURCE "chat-nix-4.cpp"
#include "program_source.h"

#include "adapter.h"

// The adapter: how the program names what the shared cases use.  The objects
// are the table's own; an object is a client or a server by its kind.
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

    static constexpr cb_timer_t open1_ = CONN::client_open1_;

    // The callback takes only the table's own objects.
    static constexpr const char *open1_text = "obj >= &conn[0] && obj < &conn[CONNMAX]";

    static std::vector<std::pair<std::string, void *>> bad_objects()
    {
        static CONN outside; // an object of the test's own
        return {{"nullptr", nullptr},
                {"an object outside conn", &outside},
                {"&conn[CONNMAX]", &conn[CONNMAX]}};
    }
};
template struct whitebox::ObjectAdapter<Program>;

// The suites of its cases, as ctest lists them.
#define STAGE_TEST ChatNix4Test

#include "member_stage.h"

#include "object_cases.h"
#include "object_static_cases.h"

// The reconnection callback takes any object of the table, the first and
// the last included, and makes that object's next attempt.
TEST_F(ChatNix4Test, ReconnectCallbackTakesEveryObjectOfTheTable)
{
    for (int i : {0, CONNMAX - 1}) {
        SCOPED_TRACE("conn[" + std::to_string(i) + "]");
        stage::reset();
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
