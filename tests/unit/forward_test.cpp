// The forward of one chunk (core/forward.h) over scripted peers: each peer's
// system lets bytes through at set moments after the offer, as a receive
// window that opens now and then does, or says the peer has gone.  How long
// end() holds the chunk, whom it drops and whom it passes over follow from
// the script alone.
#include <gtest/gtest.h>

#include <chrono>
#include <errno.h>
#include <poll.h>
#include <string>
#include <vector>

#include "forward.h"

namespace
{

using Clock = std::chrono::steady_clock;

// One moment of a peer's script: from `at` ms after the offer on, the peer
// has taken up to `bytes` of the chunk in all.
struct Opening {
    int at;
    int bytes;
};

struct Script {
    std::vector<Opening> openings;
    int taken = 0;
    bool gone = false; // every send fails as to a peer that has reset
    int offers = 0;    // sends tried
};

struct scripted_net {
    typedef int handle;
    static const int NONE = -1;
    static const int STALLED = ETIMEDOUT;

    static std::vector<Script> peers;
    static Clock::time_point start;
    static int last_error;
    static std::vector<int> warnings;

    static int send_now(int s, const char *, int n)
    {
        const int ms = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        Script &p = peers[size_t(s)];
        p.offers++;
        if (p.gone) {
            last_error = ECONNRESET;
            return -1;
        }
        int room = 0;
        for (const Opening &o : p.openings)
            if (o.at <= ms)
                room = o.bytes;
        const int take = std::min(n, room - p.taken);
        if (take <= 0) {
            last_error = EAGAIN;
            return -1;
        }
        p.taken += take;
        return take;
    }
    static int error(void) { return last_error; }
    static bool would_block(int error) { return error == EAGAIN; }
    static bool interrupted(int error) { return error == EINTR; }
    static bool gone(int error) { return error == EPIPE || error == ECONNRESET; }
    static void warn(int error) { warnings.push_back(error); }
    static void wait_any_writable(const int *, int, int ms) { poll(nullptr, 0, ms); }
};

std::vector<Script> scripted_net::peers;
Clock::time_point scripted_net::start;
int scripted_net::last_error;
std::vector<int> scripted_net::warnings;

const int CHUNK = 1460;
const int SEGMENT = 1448; // a 1500-byte packet's payload with timestamps

struct Case {
    const char *name;
    std::vector<Opening> openings;
    bool dropped;
};

// A peer that takes the chunk within the second is kept, and one that takes
// nothing is dropped when its second is out: either way the chunk holds the
// relay about RELAY_STALL at most.  (A peer that takes a little every 900 ms
// restarts its second each time, and holds the chunk longer: the price of
// never cutting off a reader that the system lets through late.)
const Case cases[] = {
    {"TakesItAtOnce", {{0, CHUNK}}, false},
    {"TakesItLateButWithinTheSecond", {{700, CHUNK}}, false},
    {"TakesItInSegmentsWithinTheSecond", {{300, SEGMENT}, {600, CHUNK}}, false},
    {"TakesNothing", {}, true},
};

class ForwardTest : public ::testing::TestWithParam<Case>
{
};

TEST_P(ForwardTest, HoldsTheChunkAboutOneSecondAtMost)
{
    const Case &c = GetParam();
    std::string chunk(CHUNK, 'x');
    scripted_net::peers.assign(1, Script{c.openings});
    scripted_net::warnings.clear();
    forward<scripted_net> f;
    scripted_net::start = Clock::now();
    f.begin(chunk.data(), CHUNK);
    f.send_to(0);
    f.end();
    const auto held =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - scripted_net::start);

    EXPECT_LT(held.count(), RELAY_STALL + 150) << "the chunk held the relay that long";
    if (c.dropped) {
        EXPECT_GE(held.count(), RELAY_STALL - 20) << "dropped before its second was out";
        EXPECT_EQ(f.dropped(), 0);
        EXPECT_EQ(scripted_net::warnings, std::vector<int>{ETIMEDOUT});
    } else {
        EXPECT_EQ(scripted_net::peers[0].taken, CHUNK);
        EXPECT_TRUE(scripted_net::warnings.empty());
    }
    EXPECT_EQ(f.dropped(), -1) << "one peer, dropped once at most";
}

INSTANTIATE_TEST_SUITE_P(Peers, ForwardTest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

// A peer that has gone costs one warning and is not dropped: it is passed
// over by the next forwards until it is forgotten, and its number then
// serves a new peer like any other.
TEST(ForwardGoneTest, PeerThatHasGoneIsPassedOverUntilItIsForgotten)
{
    std::string chunk(CHUNK, 'x');
    scripted_net::peers.assign(2, Script{{{0, 10 * CHUNK}}});
    scripted_net::peers[0].gone = true;
    scripted_net::warnings.clear();
    forward<scripted_net> f;
    scripted_net::start = Clock::now();
    for (int i = 0; i < 3; i++) {
        f.begin(chunk.data(), CHUNK);
        f.send_to(0);
        f.send_to(1);
        f.end();
        EXPECT_EQ(f.dropped(), -1) << "forward " << i << " dropped a peer that has gone";
    }
    EXPECT_EQ(scripted_net::warnings, std::vector<int>{ECONNRESET});
    EXPECT_EQ(scripted_net::peers[0].offers, 1) << "sent to after it had gone";
    EXPECT_EQ(scripted_net::peers[1].taken, 3 * CHUNK) << "the other peer missed a chunk";

    // Closed, and its number given to a new peer.
    f.forget(0);
    scripted_net::peers[0] = Script{{{0, CHUNK}}};
    f.begin(chunk.data(), CHUNK);
    f.send_to(0);
    f.end();
    EXPECT_EQ(scripted_net::peers[0].taken, CHUNK) << "a new peer on a forgotten number";
}

} // namespace
