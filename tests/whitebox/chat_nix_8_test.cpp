// chat-nix-8 from the inside: its source compiled in with main renamed and
// the members of its classes open to the tests, so the table, the objects
// and their operations can be used directly, with the monotonic clock its
// timers read settable.
#include "object_headers.h"

#define private public
#define protected public
#define main chat_nix_8_main
#include "chat-nix-8.cpp"
#undef main
#undef protected
#undef private
#undef clock_gettime

#define STAGE 8
#define SUITE(name) ChatNix8##name

// How stage 8 spells the operations the shared cases use.  An object is a
// client or a server by its class; what it does with the bytes that arrive
// is the chat function registered on it, as main does.
namespace stage
{
namespace sig
{
const char *const add_fd = "void CONN::add_fd(int)";
const char *const client_handle = "virtual void CLIENT::handle(int)";
const char *const client_read = "int cb_chat_client_read(CONN*, int)";
const char *const client_open1 = "virtual void CLIENT::open1()";
const char *const server_handle = "virtual void SERVER::handle(int)";
const char *const server_read = "int cb_chat_server_read(CONN*, int)";
const char *const server_open = "virtual void SERVER::open(const char*, const char*)";
const char *const open1_ = "static void CLIENT::open1_(void*)";
const char *const after = "static int TIMER::after(int, cb_timer_t, void*)";
} // namespace sig

using Client = CLIENT;
using Server = SERVER;
} // namespace stage

#include "class_stage.h"

#include "object_cases.h"
#include "object_heap_cases.h"

std::vector<Factory> stage::factories()
{
    return {{"static CONN* CLIENT::factory()", CLIENT::factory},
            {"static CONN* SERVER::factory()", SERVER::factory}};
}

// Every entry point that takes an object or a callback refuses a null one
// before it reads or changes anything.  In the child descriptors 0 and 5
// are a socket with bytes waiting, so a missing check shows as a read.
TEST_F(ChatNix8Test, NullObjectOrCallbackFailsBeforeAnythingHappens)
{
    struct {
        const char *function;
        const char *text;
        void (*call)();
    } const cases[] = {
        {"void CONN::add_cb(cb_read_t)", "cb_read_ != nullptr",
         [] { CLIENT::factory()->add_cb(nullptr); }},
        {"static const fd_set* CONN::get_fds(CONN*)", "obj != nullptr",
         [] { CONN::get_fds(nullptr); }},
        {"static int CONN::get_sockfd(CONN*)", "obj != nullptr", [] { CONN::get_sockfd(nullptr); }},
        {"int cb_chat_client_read(CONN*, int)", "obj != nullptr",
         [] { cb_chat_client_read(nullptr, 0); }},
        {"int cb_chat_server_read(CONN*, int)", "obj != nullptr",
         [] { cb_chat_server_read(nullptr, 5); }},
    };
    Pair pair;
    ASSERT_EQ(write(pair.fd[1], "hello", 5), 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        auto r = run_in_child([&] {
            if (dup2(pair.fd[0], 0) != 0 || dup2(pair.fd[0], 5) != 5)
                _exit(2);
            c.call();
            printf("returned\n"); // reached only if the call let it through
        });
        expect_check_abort(r, c.function, c.text);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(pair.pending(), 5u) << "the bytes waiting were read";
    }
}

// A client without a callback sits in the loop unharmed until one of its
// descriptors is readable; the check then fires before anything is read.
TEST_F(ChatNix8Test, ClientWithoutCallbackFailsAtItsFirstReadableDescriptor)
{
    Pair sock, from, to;
    CONN *client = CLIENT::factory();
    client->sockfd = sock.fd[0];
    client->add_fd(sock.fd[0]);
    // A relay in entry 1 shows the loop running meanwhile.
    CONN *relay = stage::new_server();
    relay->add_fd(from.fd[0]);
    relay->add_fd(to.fd[0]);

    Child loop([] { CONN::event_loop(); });
    ASSERT_EQ(write(from.fd[1], "ping", 4), 4);
    EXPECT_EQ(read_exact(to.fd[1], 4), "ping");

    ASSERT_EQ(write(sock.fd[1], "hi", 2), 2);
    ChildResult r = loop.wait();
    expect_check_abort(r, "virtual void CLIENT::handle(int)", "cb_read != nullptr");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sock.pending(), 2u) << "the bytes waiting were read";
}

// A server without a callback still accepts: the listening socket never
// needs one.  The first peer that sends or closes fails the check.
TEST_F(ChatNix8Test, ServerWithoutCallbackAcceptsAndFailsAtTheFirstPeerEvent)
{
    for (bool sends : {true, false}) {
        SCOPED_TRACE(sends ? "peer sends" : "peer closes");
        stage::reset();
        std::string port = std::to_string(harness::free_port());
        Pair ready;
        Child server([&] {
            // Lines must reach the test even though the child aborts.
            setvbuf(stdout, nullptr, _IOLBF, 0);
            SERVER::factory()->open(port.c_str(), "127.0.0.1");
            if (write(ready.fd[1], "r", 1) != 1)
                _exit(2);
            CONN::event_loop();
        });
        ASSERT_EQ(read_exact(ready.fd[0], 1), "r") << "the server did not start";

        // Both peers are queued before the first acts; the listening socket
        // has the lowest descriptor, so both are accepted before the first
        // peer's event is handled.
        auto a = Peer::connect(Family::v4, std::stoi(port));
        auto b = Peer::connect(Family::v4, std::stoi(port));
        ASSERT_TRUE(a && b) << harness::last_error();
        if (sends)
            ASSERT_TRUE(a->send_all("x"));
        else
            a->close();

        ChildResult r = server.wait();
        expect_check_abort(r, "virtual void SERVER::handle(int)", "cb_read != nullptr");
        EXPECT_EQ(occurrences(r.out, "II virtual void SERVER::handle(int): new connection "), 2)
            << r.out;
        EXPECT_EQ(r.out.find("connection closed"), std::string::npos) << r.out;
    }
}

// The server's chat registered on a client, in place of the client's own,
// is what the client then does with what arrives: it relays each read to
// its other descriptors instead of printing it.
TEST_F(ChatNix8Test, ServerReadRegisteredOnAClientMakesItRelay)
{
    auto listener = Listener::open(Family::v4, harness::free_port());
    ASSERT_TRUE(listener) << harness::last_error();
    std::string port = std::to_string(listener->port());
    Pair a, b;
    Child loop([&] {
        CONN *client = CLIENT::factory();
        client->add_cb(cb_chat_client_read);
        client->add_cb(cb_chat_server_read);
        client->open(port.c_str(), "127.0.0.1");
        client->add_fd(a.fd[0]);
        client->add_fd(b.fd[0]);
        CONN::event_loop();
    });
    auto peer = listener->accept(Ms(2000));
    ASSERT_TRUE(peer) << "the client did not connect";

    ASSERT_TRUE(peer->send_all("relayed"));
    EXPECT_EQ(read_exact(a.fd[1], 7), "relayed");
    EXPECT_EQ(read_exact(b.fd[1], 7), "relayed");
    ASSERT_EQ(write(a.fd[1], "back", 4), 4);
    EXPECT_EQ(read_exact(b.fd[1], 4), "back");

    ChildResult r = loop.stop();
    expect_still_running(r);
    EXPECT_EQ(r.out.find("relayed"), std::string::npos) << "the client printed what it relayed";
    EXPECT_EQ(r.err, "");
}
