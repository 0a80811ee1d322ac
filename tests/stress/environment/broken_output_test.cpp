// A standard output that nobody reads any more (a pipe whose reader has
// gone): no program dies of SIGPIPE.  A server goes on relaying; a client
// ends in order at the first received bytes it cannot write.
#include "common.h"
#include "stress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

class BrokenOutputTest : public ProgramTest
{
  protected:
    std::string fifo;
    int reader = -1;

    void SetUp() override
    {
        char dir[] = "/tmp/chat-fifo-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        fifo = std::string(dir) + "/out";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Read and write: the open does not wait for a writer.
        reader = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE(reader, -1);
    }

    void TearDown() override
    {
        if (reader != -1)
            close(reader);
        unlink(fifo.c_str());
        rmdir(fifo.substr(0, fifo.rfind('/')).c_str());
    }

    std::unique_ptr<Process> start(const std::vector<std::string> &args)
    {
        return launch_in_shell(p, "exec \"$@\" >'" + fifo + "'", args);
    }

    // Reads the pipe until `text` has come, then closes its only reader.
    bool read_until_then_close(const std::string &text)
    {
        std::string got;
        for (auto start = Clock::now(); got.find(text) == std::string::npos;) {
            struct pollfd pfd = {reader, POLLIN, 0};
            if (since(start) > 5000ms * p.time_factor())
                return false;
            if (poll(&pfd, 1, 100) == 1) {
                char buf[4096];
                ssize_t n = read(reader, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, n);
            }
        }
        close(reader);
        reader = -1;
        return true;
    }
};

TEST_P(BrokenOutputTest, ServerGoesOnRelaying)
{
    int port = free_port();
    auto server = start(server_args(p, port));
    ASSERT_TRUE(read_until_then_close("listen on socket")) << server->transcript();
    // Each peer is announced into the broken pipe.
    auto a = Peer::connect(Family::v4, port);
    auto b = Peer::connect(Family::v4, port);
    ASSERT_TRUE(a && b);
    std::string heard;
    for (auto start = Clock::now(); heard.empty() && since(start) < 5000ms;) {
        ASSERT_TRUE(b->send_all("x"));
        heard = a->recv_some(200ms);
    }
    EXPECT_FALSE(heard.empty()) << server->transcript();
    auto st = server->wait_exit(500ms);
    EXPECT_FALSE(st) << st->describe() << "; " << server->transcript();
}

TEST_P(BrokenOutputTest, ClientEndsInOrderOnTheFirstBytesItCannotWrite)
{
    int port = free_port();
    std::unique_ptr<Listener> listener = Listener::open(Family::v4, port);
    ASSERT_TRUE(listener);
    auto client = start({"c", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(read_until_then_close("connect try")) << client->transcript();
    std::unique_ptr<Peer> peer = listener->accept(5000ms);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send_all("hello\n"));
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end(*client));
    EXPECT_TRUE(client->expect_line(Stream::err,
                                    check_report(p, p.texts->client_read, p.does->output_check)))
        << client->err();
}

INSTANTIATE_TEST_SUITE_P(Programs, BrokenOutputTest,
                         ::testing::ValuesIn(programs_where(linux_build)), ProgramName());

} // namespace
} // namespace harness
