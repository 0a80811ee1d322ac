// A peer that says its last words and closes while other chat flows to it:
// the relay's next forward to it fails, and what the peer sent that the
// relay had not read yet must still reach everyone else.
#include "common.h"
#include "stress.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 50;
constexpr size_t LAST_WORDS = 3022; // more than two of the relay's chunks

// The flood is this byte alone, so that the reader can pick out the rest.
constexpr char FLOOD = 'f';

// Round i's last words: letters and digits that name the round, never FLOOD.
std::string last_words(int round)
{
    const std::string alphabet = "abcdeghijklmnopqrstuvwxyz0123456789";
    std::string words;
    for (size_t k = 0; k < LAST_WORDS; k++)
        words += alphabet[(k * 7 + size_t(round)) % alphabet.size()];
    return words;
}

// Everything a peer receives that is not the flood, as it comes.
class Collector
{
  public:
    explicit Collector(Peer &peer) : peer_(peer), thread_([this] { run(); }) {}
    ~Collector()
    {
        stop_ = true;
        thread_.join();
    }

    size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_.size();
    }
    std::string from(size_t start) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_.substr(std::min(start, got_.size()));
    }

  private:
    void run()
    {
        while (!stop_) {
            std::string bytes = peer_.recv_some(Ms(100));
            std::lock_guard<std::mutex> lock(mutex_);
            for (char c : bytes)
                if (c != FLOOD)
                    got_ += c;
        }
    }

    Peer &peer_;
    mutable std::mutex mutex_;
    std::string got_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class LeavingPeerTest : public SeededTest
{
};

TEST_P(LeavingPeerTest, LastWordsBeforeItClosesArriveWholeUnderLoad)
{
    Server s = start_server(p);
    Member flood = join(s, p), reader = join(s, p);
    ASSERT_TRUE(flood.peer && reader.peer);

    // About 400 KB/s of other chat, to every member, the leaving one included.
    std::atomic<bool> flooding{true};
    auto flow = std::async(std::launch::async, [&] {
        const std::string piece(4096, FLOOD);
        while (flooding) {
            if (!flood.peer->send_all(piece, Ms(10000)))
                return false;
            std::this_thread::sleep_for(Ms(10));
        }
        return true;
    });
    Collector heard(*reader.peer), flood_heard(*flood.peer);

    const std::string closed_prefix =
        "^II " + literal(p.texts->server_handle) + ": connection closed on socket ";
    int whole = 0, lost = 0;
    std::string first_loss;
    for (int round = 0; round < ROUNDS && lost < 3; round++) {
        Member leaving = join(s, p);
        ASSERT_TRUE(leaving.peer);
        const std::string words = last_words(round);
        const size_t start = heard.size();
        ASSERT_TRUE(leaving.peer->send_all(words));
        // Unread flood in its buffers: the close resets the connection.
        leaving.peer->close();
        ASSERT_TRUE(s.proc->expect_line(
            Stream::out, closed_prefix + std::to_string(leaving.socket) + "$", scaled(Ms(5000))))
            << "round " << round << ": the leaving peer was not closed\n"
            << s.proc->transcript();
        // Its last chunk went out before its close was announced.
        settles_at(int(LAST_WORDS), scaled(Ms(2000)), [&] { return int(heard.size() - start); });
        const std::string got = heard.from(start);
        if (got == words) {
            whole++;
            continue;
        }
        lost++;
        if (first_loss.empty())
            first_loss = "round " + std::to_string(round) + ": " + std::to_string(got.size()) +
                         " of " + std::to_string(LAST_WORDS) + " bytes; " +
                         first_difference(got, words);
    }
    flooding = false;
    EXPECT_TRUE(flow.get()) << "the flood could not be sent";
    EXPECT_EQ(whole, ROUNDS) << (lost >= 3 ? "stopped after 3 losses; " : "") << first_loss;

    // A leaving peer costs at most its one "WW send" line, and the relay
    // goes on for the two that stay.
    const std::string err = s.proc->err();
    EXPECT_EQ(s.proc->count_lines(Stream::err, "^WW send: "), s.proc->count_lines(Stream::err, ""))
        << err.substr(0, 2000);
    const int failed_sends = s.proc->count_lines(Stream::err, "^WW send: ");
    EXPECT_LE(failed_sends, ROUNDS) << err.substr(0, 2000);
    RecordProperty("failed_sends", failed_sends);
    const size_t before = flood_heard.size();
    ASSERT_TRUE(reader.peer->send_all("still here\n"));
    settles_at(1, scaled(Ms(5000)), [&] {
        return int(flood_heard.from(before).find("still here\n") != std::string::npos);
    });
    EXPECT_NE(flood_heard.from(before).find("still here\n"), std::string::npos)
        << "the relay stopped relaying";
    EXPECT_TRUE(s.proc->running()) << s.proc->transcript();
}

INSTANTIATE_TEST_SUITE_P(Programs, LeavingPeerTest, ::testing::ValuesIn(programs()), ProgramName());

} // namespace
} // namespace harness
