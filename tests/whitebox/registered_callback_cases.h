// The read callbacks registered on an object, the same on either object
// line: what an object does without one, with the other role's one, and
// what the chat callbacks reach through the object they are given.
// Included after object_cases.h by a test of a program that registers
// them.  (The Windows accessors' refusals are among the Windows object
// cases.)
#ifndef CHAT_TESTS_REGISTERED_CALLBACK_CASES_H
#define CHAT_TESTS_REGISTERED_CALLBACK_CASES_H

using whitebox::dial;
using whitebox::take;

static_assert(whitebox::has(Program::callbacks.add_cb),
              "Program::callbacks: these cases are of a program that registers its reads");
static_assert(whitebox::gives_sig_add_cb<Program>::value,
              "Program::sig::add_cb: CONN::add_cb's signature, as reported");
#ifndef CHAT_WINDOWS_LINE
static_assert(whitebox::gives_sig_get_fds<Program>::value &&
                  whitebox::gives_sig_get_sockfd<Program>::value,
              "Program::sig::get_fds, Program::sig::get_sockfd: the accessors' signatures, "
              "as reported");
#endif

// Registering a null callback, or giving a chat callback (on the native
// line also an accessor) a null object, fails before anything is read or
// changed.  In the child descriptors 0 and 5 are a socket with bytes
// waiting, so a missing check shows as a read.  (The Windows accessors' own
// refusals are among the Windows object cases.)
TEST_F(PROGRAM_TEST, NullObjectOrCallbackFailsBeforeAnythingHappens)
{
    struct {
        const char *function;
        const char *text;
        void (*call)();
    } const cases[] = {
        {Program::sig::add_cb, "cb_read_ != nullptr", [] { CLIENT::factory()->add_cb(nullptr); }},
        {Program::texts.client_read, "obj != nullptr", [] { cb_chat_client_read(nullptr, 0); }},
        {Program::sig::server_read, "obj != nullptr", [] { cb_chat_server_read(nullptr, 5); }},
#ifndef CHAT_WINDOWS_LINE
        {Program::sig::get_fds, "obj != nullptr", [] { CONN::get_fds(nullptr); }},
        {Program::sig::get_sockfd, "obj != nullptr", [] { CONN::get_sockfd(nullptr); }},
#endif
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

// A client without a callback sits in the loop unharmed until something in
// its set is readable; the check then fires before anything is read.
TEST_F(PROGRAM_TEST, ClientWithoutCallbackFailsAtItsFirstReadableSocket)
{
    Pair sock, from, to;
    CONN *client = CLIENT::factory();
    client->sockfd = sock.fd[0];
    watch(client, sock.fd[0]);
    // A relay in entry 1 shows the loop running meanwhile.
    CONN *relay = ops::new_server();
    watch(relay, from.fd[0]);
    watch(relay, to.fd[0]);

    Child loop([] { CONN::event_loop(); });
    ASSERT_EQ(write(from.fd[1], "ping", 4), 4);
    EXPECT_EQ(read_exact(to.fd[1], 4), "ping");

    ASSERT_EQ(write(sock.fd[1], "hi", 2), 2);
    ChildResult r = loop.wait();
    expect_check_abort(r, Program::texts.client_handle, "cb_read != nullptr");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(sock.pending(), 2u) << "the bytes waiting were read";
}

// A server without a callback still accepts: the listening socket never
// needs one.  The first peer that sends or closes fails the check.
TEST_F(PROGRAM_TEST, ServerWithoutCallbackAcceptsAndFailsAtTheFirstPeerEvent)
{
    for (bool sends : {true, false}) {
        SCOPED_TRACE(sends ? "peer sends" : "peer closes");
        ops::reset();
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
        auto a = dial(Family::v4, std::stoi(port));
        auto b = dial(Family::v4, std::stoi(port));
        ASSERT_TRUE(a && b) << harness::last_error();
        if (sends)
            ASSERT_TRUE(a->send_all("x"));
        else
            a->close();

        ChildResult r = server.wait();
        expect_check_abort(r, Program::texts.server_handle, "cb_read != nullptr");
        EXPECT_EQ(occurrences(r.out, "II " + std::string(Program::texts.server_handle) +
                                         ": new connection "),
                  2)
            << r.out;
        EXPECT_EQ(r.out.find("connection closed"), std::string::npos) << r.out;
    }
}

// The server's chat registered on a client, in place of the client's own,
// is what the client then does with what arrives: it relays each read to
// the other sockets of its set, its own socket skipped as a server skips
// its listening socket, instead of printing it.
TEST_F(PROGRAM_TEST, ServerReadRegisteredOnAClientMakesItRelay)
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
        watch(client, a.fd[0]);
        watch(client, b.fd[0]);
        CONN::event_loop();
    });
    auto peer = take(*listener, Ms(2000));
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

// The reverse: the client's chat registered on a server prints what a peer
// sends, and relays nothing; the peer stays connected.
TEST_F(PROGRAM_TEST, ClientReadRegisteredOnAServerMakesItPrint)
{
    std::string port = std::to_string(harness::free_port());
    Pair out;
    Child server([&] {
        dup2(out.fd[0], 1);
        setvbuf(stdout, nullptr, _IOLBF, 0);
        CONN *obj = SERVER::factory();
        obj->add_cb(cb_chat_client_read);
        obj->open(port.c_str(), "127.0.0.1");
        CONN::event_loop();
    });
    const std::string accepted =
        "II " + std::string(Program::texts.server_handle) + ": new connection ";
    std::string seen = read_until(
        out.fd[1], [](const std::string &s) { return s.find(": listen on socket ") != s.npos; });
    ASSERT_NE(seen.find(": listen on socket "), std::string::npos) << seen;
    auto a = dial(Family::v4, std::stoi(port));
    auto b = dial(Family::v4, std::stoi(port));
    ASSERT_TRUE(a && b) << harness::last_error();
    seen += read_until(out.fd[1],
                       [&](const std::string &s) { return occurrences(seen + s, accepted) >= 2; });
    ASSERT_EQ(occurrences(seen, accepted), 2) << seen;

    ASSERT_TRUE(a->send_all("printed\n"));
    seen +=
        read_until(out.fd[1], [](const std::string &s) { return s.find("printed\n") != s.npos; });
    EXPECT_NE(seen.find("printed\n"), std::string::npos) << seen;
    EXPECT_EQ(b->recv_some(Ms(0)), "") << "the server relayed what it printed";
    EXPECT_EQ(seen.find("connection closed"), std::string::npos) << seen;

    ChildResult r = server.stop();
    expect_still_running(r);
    EXPECT_EQ(r.err, "");
}

// The server's chat reaches the set and the socket only through the object
// it is given: it relays to that object's members, skipping that object's
// listening socket and the sender, and looks at no object of the table.
// Every socket in the sets is the far end of a pair, so what is sent to one
// waits at its near end.
TEST_F(PROGRAM_TEST, ServerReadRelaysToTheSetOfTheObjectItIsGiven)
{
    Pair from, to, own, decoy;
    // The table's object: had the chat used its set, decoy would receive;
    // had it used its socket, to would be skipped as the listening socket.
    CONN *tabled = ops::new_server();
    tabled->sockfd = to.fd[1];
    watch(tabled, decoy.fd[1]);
    SERVER outside;
    outside.sockfd = own.fd[1];
    watch(&outside, own.fd[1]);
    watch(&outside, from.fd[1]);
    watch(&outside, to.fd[1]);
    ASSERT_EQ(write(from.fd[0], "chunk", 5), 5);

    auto r = run_in_child([&] { printf("read %d\n", cb_chat_server_read(&outside, from.fd[1])); });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(r.out, "read 5\n");
    EXPECT_EQ(read_exact(to.fd[0], 5), "chunk");
    EXPECT_EQ(own.pending(), 0u) << "relayed to the listening socket";
    EXPECT_EQ(from.pending(), 0u) << "relayed back to the sender";
    EXPECT_EQ(decoy.pending(), 0u) << "relayed to the set of the table's object";
    EXPECT_EQ(r.err, "");
}

#endif
