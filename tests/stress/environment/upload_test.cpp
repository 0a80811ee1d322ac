// Input piped in faster than the network takes it: the client sends every
// byte, in order, waiting for room, and while it waits it goes on
// receiving, so that it and a peer that both wait to send cannot lock each
// other.  The server here sends a megabyte without reading, then reads.
// Small socket buffers, in a network of the test's own, make both
// directions fill at once.
#include "common.h"
#include "stress.h"

#include <future>

#include <unistd.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

// Lines of text, numbered so that a lost or repeated one shows, each
// `width` bytes with its newline: what a keyboard or a file piped in sends.
std::string numbered_lines(const char *tag, int count, int width)
{
    std::string text;
    for (int i = 0; i < count; i++) {
        std::string line = std::string(tag) + " " + std::to_string(i) + " ";
        line.resize(width - 1, char('a' + i % 26));
        text += line + "\n";
    }
    return text;
}

class UploadTest : public PrivateNetworkTest
{
  protected:
    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(set_tcp_buffers(4096));
    }
};

TEST_P(UploadTest, EveryTypedByteArrivesWhileTheClientKeepsReceiving)
{
    // Whatever one read takes where standard input is watched; a line per
    // keyboard poll where it is polled, so fewer.
    const std::string upload =
        polls_keyboard(p) ? numbered_lines("up", 120, 1000) : numbered_lines("up", 4000, 1000);
    const std::string download = numbered_lines("down", 1000, 1000);

    int port = free_port();
    std::unique_ptr<Listener> server = Listener::open(Family::v4, port);
    ASSERT_TRUE(server) << last_error();
    auto client = launch(p, {"c", "127.0.0.1", std::to_string(port)});
    std::unique_ptr<Peer> peer = server->accept(5000ms);
    ASSERT_TRUE(peer) << "the client did not connect";
    // What the client prints of its own comes before the download.
    ASSERT_TRUE(client->expect_line(Stream::out, try_line(p, "127.0.0.1", peer_text(p), port)))
        << client->transcript();
    if (p.texts->client_connect != nullptr) {
        ASSERT_TRUE(client->expect_line(Stream::out, "connect success")) << client->transcript();
    }

    size_t shown = client->out().size();
    auto typing = std::async(std::launch::async, [&] { return client->write_stdin(upload); });
    // The client fills its socket with the upload, unread here; it must read
    // this meanwhile, or neither side gets on.
    EXPECT_TRUE(peer->send_all(download, 60000ms))
        << "the client stopped receiving; " << client->transcript();
    // A server that does not read for a second: a keyboard too fills the
    // socket by then.
    usleep(1000000);
    std::string arrived = peer->recv_exact(upload.size(), 60000ms);
    EXPECT_TRUE(arrived == upload) << first_difference(arrived, upload);
    EXPECT_TRUE(typing.get());

    ASSERT_TRUE(client->wait_bytes(Stream::out, shown + download.size(), 10000ms));
    std::string out = client->out().substr(shown);
    EXPECT_TRUE(out == download) << first_difference(out, download);
    EXPECT_TRUE(client->running()) << client->err();
    EXPECT_EQ(client->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, UploadTest, ::testing::ValuesIn(programs_where(linux_build)),
                         ProgramName());

} // namespace
} // namespace harness
