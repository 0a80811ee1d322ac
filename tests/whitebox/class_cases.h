// The programs whose objects are of a class for each role, derived from
// CONN: the layout of CONN's virtual table, the end of an object of a class
// derived further, and the client's operations on a server.  Included after
// object_heap_cases.h, in the suite it names.
#ifndef CHAT_TESTS_CLASS_CASES_H
#define CHAT_TESTS_CLASS_CASES_H

static_assert(whitebox::gives_layout<Program>::value,
              "Program::layout: where CONN's virtual table puts its operations "
              "(whitebox::Layout)");
static_assert(whitebox::gives_client_operations<Program>::value,
              "Program::client_operations: CONN's operations of a client's alone");
static_assert(std::is_base_of<CONN, Program::Client>::value &&
                  !std::is_same<CONN, Program::Client>::value,
              "Program::Client: these cases are of a program with a class for each role");

// CONN's virtual operations in the order it declares them, after its
// destructor, and CLIENT's reopen, where the program's layout puts them.
TEST_F(HEAP_TEST, ConnDeclaresItsVirtualOperationsInOrder)
{
    EXPECT_TRUE(std::has_virtual_destructor<CONN>::value);
    EXPECT_TRUE(std::is_abstract<CONN>::value);
    EXPECT_EQ(vtable::operations<CONN>(), Program::layout.conn);
    EXPECT_EQ(vtable::text(vtable::entry_of_reopen<CLIENT>::get()), Program::layout.client_reopen);
}

// A class derived further, whose destructor says when it runs while deletes
// are watched.  It is not marked override, so that a CONN without a virtual
// destructor still builds and the test shows the difference.
class NoisyClient : public Program::Client
{
  public:
    ~NoisyClient()
    {
        if (!watching)
            return;
        ssize_t n = write(1, "~NoisyClient\n", 13);
        (void)n;
    }
};

// The end at exit deletes each object through CONN's virtual destructor, so
// a class derived further is destroyed whole, and before its memory goes.
TEST_F(HEAP_TEST, ExitDestroysAnObjectThroughTheVirtualDestructor)
{
    conn[2] = std::make_unique<NoisyClient>();
    watched[2] = conn[2].get();
    auto r = run_in_child([] {
        watching = true;
        exit(1);
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "~NoisyClient\n2\n");
}

TEST_F(HEAP_TEST, ClientAndServerFactoriesMakeOneObjectOfEachClass)
{
    CONN *client = Program::Client::factory();
    CONN *server = Program::Server::factory();
    EXPECT_EQ(conn[0].get(), client);
    EXPECT_EQ(conn[1].get(), server);
    EXPECT_NE(dynamic_cast<Program::Client *>(conn[0].get()), nullptr);
    EXPECT_EQ(dynamic_cast<SERVER *>(conn[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<Program::Server *>(conn[1].get()), nullptr);
    EXPECT_EQ(dynamic_cast<CLIENT *>(conn[1].get()), nullptr);
}

// A listening server, asked to make, repeat or finish a connect, does
// nothing: not to its socket, its set, its pending flag, nor the timers.
// A pending flag set by hand shows that the finish leaves it as well.
TEST_F(HEAP_TEST, ServerAnswersTheClientOperationsByDoingNothing)
{
    for (int connecting : {0, 1}) {
        SCOPED_TRACE("connecting " + std::to_string(connecting));
        std::string port = std::to_string(harness::free_port());
        auto r = run_in_child([&] {
            CONN *server = Program::Server::factory();
            server->open(port.c_str(), "127.0.0.1");
            server->connecting = connecting;
            auto state = [server] {
                return fields(server) + ", listening " +
                       std::to_string(whitebox::is_listening(server->sockfd)) + ", timers " +
                       std::to_string(armed_timers());
            };
            const std::string before = state();
            printf("socket in set %d, listening %d\n", FD_ISSET(server->sockfd, &server->fds),
                   before.find(", listening 1,") != std::string::npos);
            for (const auto &c : Program::client_operations) {
                (server->*c.member)();
                std::string after = state();
                printf("%s: %s\n", c.name,
                       after == before ? "unchanged" : (before + " -> " + after).c_str());
            }
        });
        EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
        std::string expected = "socket in set 1, listening 1\n";
        for (const auto &c : Program::client_operations)
            expected += std::string(c.name) + ": unchanged\n";
        EXPECT_EQ(without_info(r.out), expected);
        EXPECT_EQ(r.err, "");
    }
}

#endif
