// What a class derived from the Windows line's CLIENT can change through
// the virtual operations: what a failed read or a refused connect leads
// to, and how each attempt is made.  Included after
// windows_object_cases.h by a test of a program whose objects are of a
// class for each role.
#ifndef CHAT_TESTS_WINDOWS_CLASS_CASES_H
#define CHAT_TESTS_WINDOWS_CLASS_CASES_H

// Classes of the test's own, derived from the client the program makes.

// Records where its reopen is called and does nothing else.
class ReopenRecordingClient : public Program::Client
{
  public:
    void reopen() override { printf("ReopenRecordingClient::reopen\n"); }
};

// Records its reopen, then reopens as the client does.
class ReopenTracingClient : public Program::Client
{
  public:
    void reopen() override
    {
        printf("reopen\n");
        Program::Client::reopen();
    }
};

// Records its attempts and makes none.
class Open1RecordingClient : public Program::Client
{
  public:
    void open1() override { printf("Open1RecordingClient::open1\n"); }
};

// The program's own client as it would be made, but of class C.
template <class C>
static CONN *make_client()
{
    conn[0] = std::make_unique<C>();
    return ops::as(conn[0].get(), Program::kind.client, Program::callbacks.client);
}

// On this line reopen is virtual: a class derived further decides what a
// failed read leads to.  CLIENT::handle still warns, then calls the
// override, which here keeps the socket: nothing is closed or tried.
TEST_F(PROGRAM_TEST, ReadReturningZeroMakesHandleCallTheReopenOverride)
{
    CONN *obj = make_client<ReopenRecordingClient>();
    strcpy(obj->hostname, "127.0.0.1");
    strcpy(obj->port, "9");
    auto r = run_in_child([&] {
        Pair link;
        shutdown(link.fd[1], SD_SEND); // the read returns 0
        obj->sockfd = link.fd[0];
        FD_SET(obj->sockfd, &obj->fds);
        printf("socket %d\n", link.fd[0]);
        obj->handle(link.fd[0]);
        printf("socket kept %d, in set %d, closed %d, timers %d\n",
               obj->sockfd == SOCKET(link.fd[0]), FD_ISSET(link.fd[0], &obj->fds),
               link.fd0_closed(), armed_timers());
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    std::string sock = r.out.substr(0, r.out.find('\n')).substr(strlen("socket "));
    EXPECT_EQ(r.out, "socket " + sock +
                         "\n"
                         "ReopenRecordingClient::reopen\n"
                         "socket kept 1, in set 1, closed 0, timers 0\n");
    EXPECT_EQ(r.err, "WW " + std::string(Program::texts.client_handle) +
                         ": connect fail to 127.0.0.1 port 9 socket " + sock + " rv 0: No error\n");
}

// The loop, too, reaches the client's reopen through the virtual table:
// after a refused attempt it runs the override instead of CLIENT's own.
// One that reopens as the client does is followed by the next attempt; one
// that does nothing leaves the failed socket in place, so the loop finds it
// in the except set again on every turn, and no attempt follows.
TEST_F(PROGRAM_TEST, LoopAnswersTheExceptSetThroughTheVirtualReopen)
{
    struct {
        const char *name;
        CONN *(*make)();
        std::vector<std::string> order; // the first lines: "try" for a try line
    } const classes[] = {
        {"ReopenTracingClient",
         make_client<ReopenTracingClient>,
         {"try", "reopen", "try", "reopen", "try"}},
        {"ReopenRecordingClient",
         make_client<ReopenRecordingClient>,
         {"try", "ReopenRecordingClient::reopen", "ReopenRecordingClient::reopen",
          "ReopenRecordingClient::reopen", "ReopenRecordingClient::reopen"}},
    };
    for (const auto &c : classes) {
        SCOPED_TRACE(c.name);
        ops::reset();
        std::string port = std::to_string(harness::free_port()); // nothing listens there
        Pair out;
        Child loop([&] {
            dup2(out.fd[0], 1);
            setvbuf(stdout, nullptr, _IOLBF, 0);
            c.make()->open(port.c_str(), "127.0.0.1");
            CONN::event_loop();
        });
        // The first lines in order, each try line as "try", the other "II"
        // lines left out.
        std::vector<std::string> order;
        auto lines = [&](const std::string &s) {
            order.clear();
            for (size_t at = 0, end; order.size() < 5 && (end = s.find('\n', at)) != s.npos;
                 at = end + 1) {
                std::string line = s.substr(at, end - at);
                if (line.find(try_line(port)) == 0)
                    order.push_back("try");
                else if (line.compare(0, 3, "II ") != 0)
                    order.push_back(line);
            }
            return order.size() >= 5;
        };
        // A refusal shows a second after its attempt.
        std::string seen = read_until(out.fd[1], lines, std::chrono::seconds(4));
        ChildResult r = loop.stop();
        expect_still_running(r);
        lines(seen);
        EXPECT_EQ(order, c.order) << seen;
        EXPECT_EQ(r.err, "");
    }
}

// CLIENT's open and reopen make their attempt through the virtual open1,
// so a class derived further makes its own; the reopen still drops the old
// socket first.
TEST_F(PROGRAM_TEST, OpenAndReopenAttemptThroughTheVirtualOpen1)
{
    CONN *obj = make_client<Open1RecordingClient>();
    auto r = run_in_child([&] {
        obj->open("9", "127.0.0.1");
        printf("stored %s %s, sockfd %lld, members %u\n", obj->hostname, obj->port,
               (long long)obj->sockfd, obj->fds.fd_count);
        Pair link;
        obj->sockfd = link.fd[0];
        FD_SET(obj->sockfd, &obj->fds);
        obj->reopen();
        printf("old socket closed %d, sockfd %lld, members %u\n", link.fd0_closed(),
               (long long)obj->sockfd, obj->fds.fd_count);
    });
    EXPECT_TRUE(r.status.exited && r.status.code == 0) << r.status.describe() << "\n" << r.err;
    EXPECT_EQ(without_info(r.out), "Open1RecordingClient::open1\n"
                                   "stored 127.0.0.1 9, sockfd -1, members 0\n"
                                   "Open1RecordingClient::open1\n"
                                   "old socket closed 1, sockfd -1, members 0\n");
    EXPECT_EQ(r.err, "");
}

#endif
