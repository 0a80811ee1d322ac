// chat-nix-3 from the inside: its source compiled in with main renamed, so
// the tables and the operations can be called directly, and with the
// monotonic clock it reads settable by the tests.
#include "texts.h"
#define PROGRAM_SOURCE "chat-nix-3.cpp"
#include "program_source.h"

#include "adapter.h"
#include "record_pointer.h"

// How chat-nix-3 names what the shared cases use, and what it has.
struct Program : RecordPointer {
    // The program's row of texts: the names its reports give its functions.
    static inline const harness::Texts &texts = harness::texts_of("chat-nix-3");

    static constexpr int (*server_read)(handle_t h, int fd) = cb_chat_server_read;
    static constexpr const char *server_read_name = "cb_chat_server_read";
    static constexpr int (*client_read)(handle_t h, int fd) = cb_chat_client_read;

    // Its timers, and a lost connection tried again from one of them.
    static constexpr whitebox::Timers<handle_t> timers = {timer, sizeof timer, client_open1,
                                                          client_reopen};

    // Each record holds its read callback, which both handlers call.
    static constexpr void (*add_cb)(handle_t h, cb_read_t cb_read) = conn_add_cb;
};
template struct whitebox::ProceduralAdapter<Program>;

// The suites of its cases.
#define PROGRAM_TEST ChatNix3Test
#define TIMER_TEST ChatNix3TimerTest
#define REOPEN_TEST ChatNix3ReopenTest

#include "procedural_cases.h"
#include "timer_cases.h"

#include "net.h"
#include "ports.h"

// The read callback: stored per record, called by both handlers.
class ChatNix3CallbackTest : public ChatNix3Test
{
};

TEST_F(ChatNix3CallbackTest, NullCallbackFailsItsCheckWhateverTheRecord)
{
    // conn_add_cb does not test the record, so even one outside the table
    // reaches the callback's check.
    auto records = Program::bad_handles();
    records.push_back({"&conn[0]", &conn[0]});
    for (const auto &[name, obj] : records) {
        SCOPED_TRACE(name);
        auto r = run_as_program([obj = obj] {
            conn_add_cb(obj, NULL);
            printf("stored\n"); // reached only if the call let it through
        });
        expect_check_abort(r, "conn_add_cb", "cb_read != NULL");
        EXPECT_EQ(r.out, "");
    }
}

struct Call {
    const char *callback;
    struct conn_rec *obj;
    int fd;
    bool operator==(const Call &o) const
    {
        return std::string(callback) == o.callback && obj == o.obj && fd == o.fd;
    }
};

static std::vector<Call> calls;

static int take(int fd)
{
    char buf[64];
    return read(fd, buf, sizeof buf);
}

static int cb_first(struct conn_rec *obj, int fd)
{
    calls.push_back({"first", obj, fd});
    return take(fd);
}

static int cb_second(struct conn_rec *obj, int fd)
{
    calls.push_back({"second", obj, fd});
    return take(fd);
}

struct Handler {
    const char *name;
    int type;
    void (*handle)(struct conn_rec *obj, int fd);
};

static const Handler handlers[] = {
    {"client_handle", CONN_CLIENT, client_handle},
    {"server_handle", CONN_SERVER, server_handle},
};

TEST_F(ChatNix3CallbackTest, HandlersCallTheCallbackStoredAtTheTime)
{
    for (const Handler &h : handlers) {
        SCOPED_TRACE(h.name);
        memset(conn, 0, sizeof conn);
        calls.clear();
        Pair pair;
        ASSERT_TRUE(watched(pair));
        struct conn_rec *obj = &conn[5];
        obj->type = h.type;
        obj->sockfd = h.type == CONN_CLIENT ? pair.fd[0] : -1;
        FD_SET(pair.fd[0], &obj->fds);

        conn_add_cb(obj, cb_first);
        conn_add_cb(obj, cb_second);
        EXPECT_TRUE(obj->cb_read == cb_second) << "the second did not replace the first";
        ASSERT_EQ(write(pair.fd[1], "a", 1), 1);
        h.handle(obj, pair.fd[0]);
        EXPECT_EQ(calls, (std::vector<Call>{{"second", obj, pair.fd[0]}}));

        conn_add_cb(obj, cb_first);
        ASSERT_EQ(write(pair.fd[1], "b", 1), 1);
        h.handle(obj, pair.fd[0]);
        EXPECT_EQ(calls,
                  (std::vector<Call>{{"second", obj, pair.fd[0]}, {"first", obj, pair.fd[0]}}));
        EXPECT_EQ(pair.pending(), 0u);
    }
}

// A client record without a callback sits in the loop unharmed until one of
// its descriptors is readable; the check then fires before anything is read.
TEST_F(ChatNix3CallbackTest, ClientWithoutCallbackFailsAtItsFirstReadableDescriptor)
{
    Pair sock, from, to;
    ASSERT_TRUE(watched(sock) && watched(from) && watched(to));
    conn[0].type = CONN_CLIENT;
    conn[0].sockfd = sock.fd[0];
    FD_SET(sock.fd[0], &conn[0].fds);
    // A relay in slot 1 shows the loop running meanwhile.
    conn[1].type = CONN_SERVER;
    conn[1].sockfd = -1;
    FD_SET(from.fd[0], &conn[1].fds);
    FD_SET(to.fd[0], &conn[1].fds);
    conn_add_cb(&conn[1], cb_chat_server_read);

    Child loop([] { conn_event_loop(); });
    ASSERT_EQ(write(from.fd[1], "ping", 4), 4);
    EXPECT_EQ(read_exact(to.fd[1], 4), "ping");

    ASSERT_EQ(write(sock.fd[1], "hi", 2), 2);
    ChildResult r = loop.wait();
    expect_check_abort(r, Program::texts.client_handle, "obj->cb_read != NULL");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sock.pending(), 2u) << "the bytes waiting were read";
}

// A server record without a callback still accepts: the listening socket
// never needs one.  The first peer that sends or closes fails the check.
TEST_F(ChatNix3CallbackTest, ServerWithoutCallbackAcceptsAndFailsAtTheFirstPeerEvent)
{
    using harness::Family;
    using harness::Peer;
    // A port stays reserved for the whole process: one serves every run.
    static const std::string port = std::to_string(harness::free_port());
    for (bool sends : {true, false}) {
        SCOPED_TRACE(sends ? "peer sends" : "peer closes");
        memset(conn, 0, sizeof conn);
        Pair ready;
        Child server([&] {
            // Lines must reach the test even though the child aborts.
            setvbuf(stdout, NULL, _IOLBF, 0);
            server_open(&conn[0], port.c_str(), "127.0.0.1");
            if (write(ready.fd[1], "r", 1) != 1)
                _exit(2);
            conn_event_loop();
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
        expect_check_abort(r, Program::texts.server_handle, "obj->cb_read != NULL");
        const std::string accepted_line =
            "II " + std::string(Program::texts.server_handle) + ": new connection ";
        int accepted = 0;
        for (size_t at = 0; (at = r.out.find(accepted_line, at)) != r.out.npos; at++)
            accepted++;
        EXPECT_EQ(accepted, 2) << r.out;
        EXPECT_EQ(r.out.find("connection closed"), std::string::npos) << r.out;
    }
}
