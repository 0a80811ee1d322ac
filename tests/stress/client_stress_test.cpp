// Clients under a hostile server: a server that goes away and comes back
// again and again, and a server that sends megabytes of arbitrary bytes.
// Every client program runs each body; the server is a raw listener.
#include "client_fixture.h"
#include "stress.h"

#include <cstdio>
#include <poll.h>
#include <random>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

// The end of a long transcript, enough to show how it ended.
std::string tail(const std::string &s)
{
    return s.size() > 2000 ? "..." + s.substr(s.size() - 2000) : s;
}

std::string joined(const std::vector<long long> &values)
{
    std::string s;
    for (long long v : values)
        s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
}

// What becomes of the listener when the server goes away.
enum class Listening {
    kept,   // it stays: the next attempt is accepted
    closed, // closed first: an attempt is refused before it listens again
    // kept until the next attempt waits in its queue, then closed, which
    // resets that connection; then as closed
    closed_on_next_attempt,
};

// How a server goes away under its client and comes back.
struct Outage {
    const char *what;
    bool reset; // the connection is reset, else closed in order
    Listening listener;
};

const Outage outages[] = {
    {"connection closed, listener kept", false, Listening::kept},
    {"connection reset, listener kept", true, Listening::kept},
    {"connection closed, listener closed", false, Listening::closed},
    {"connection reset, listener closed", true, Listening::closed},
    {"connection closed, listener closed on the next attempt", false,
     Listening::closed_on_next_attempt},
};

// Refused attempts a client that tries again at once makes before the
// server listens again (one that pauses makes one).
constexpr int refusals_at_once = 10;

// The Wine rows close the listener before the attempt, not on it: a reset
// of a connection that Wine still watches in the except set can trip an
// assertion in its wineserver, which ends every program of the prefix.
Outage as_run_for(const Program &p, Outage o)
{
    if (under_wine(p) && o.listener == Listening::closed_on_next_attempt) {
        o.what = "connection closed, listener closed (Wine)";
        o.listener = Listening::closed;
    }
    return o;
}

// Whether a connection waits in the listener's queue before the deadline.
bool queued(const Listener &server, Ms timeout)
{
    struct pollfd pfd = {server.fd(), POLLIN, 0};
    return poll(&pfd, 1, int(timeout.count())) == 1;
}

class RestartTest : public ClientFixture
{
  protected:
    std::vector<long long> delays; // ms from a failure to the next attempt

    // The warning of a lost connection.  A reset's text is whatever the
    // failed read left pending, but never a refusal (those Wine may warn of
    // between the attempts of the Windows line).
    std::string loss_warning(bool reset) const
    {
        std::string error = reset ? "(?!Connection refused$).*" : literal(no_error_text(p));
        return "^WW " + literal(p.texts->client_handle) +
               ": connect fail to 127\\.0\\.0\\.1 port " + port() +
               " socket [0-9]+ rv 0: " + error + "$";
    }

    // The completion warning of a refused attempt, where refusals are
    // warned of, or the handler warning a refusal Wine shows in the read set
    // gets where they are not.
    std::string refusal_warning() const
    {
        if (!warns_refusals(p))
            return "^WW " + literal(p.texts->client_handle) +
                   ": connect fail to 127\\.0\\.0\\.1 port " + port() +
                   " socket [0-9]+ rv 0: Connection refused$";
        return "^WW " + literal(p.texts->client_connect) +
               ": connect fail to 127\\.0\\.0\\.1 port " + port() +
               " socket [0-9]+: Connection refused$";
    }

    // The server goes away: the listener first, if it goes, then the
    // connection.  Returns when the connection was ended.
    Clock::time_point go_away(const Outage &o)
    {
        if (o.listener == Listening::closed)
            server->close();
        if (o.reset)
            peer->reset();
        else
            peer->close();
        return Clock::now();
    }

    // The listener closes on the attempt waiting in its queue, which the
    // client sees connected; the client warns of the reset.
    void drop_queued_attempt()
    {
        ASSERT_TRUE(queued(*server, 5000ms)) << "the attempt did not reach the queue";
        server->close();
        ASSERT_TRUE(client->expect_line(Stream::err, loss_warning(true))) << client->err();
    }

    // Whether the client pauses after a failure before it tries again.
    bool pauses_after_loss() const { return p.does->after_loss == AfterLoss::tries_after_pause; }

    // The next attempt, waited for from `from`: after the row's pause.
    void expect_paused_attempt(Clock::time_point from)
    {
        const Span pause = p.does->reconnect_after;
        ASSERT_TRUE(next_try(pause.most + 1000ms)) << "no new attempt";
        Ms waited = since(from);
        delays.push_back(waited.count());
        EXPECT_GE(waited, pause.least) << "tried again early";
        EXPECT_LE(waited, pause.most) << "tried again late";
    }

    // A client that pauses: a new attempt after each failure, the pause
    // apart.  The pause after the loss is measured from the test's own
    // close, which comes before the client sees it; the later ones from when
    // the failure was seen, a little after it was printed.
    void come_back_after_pauses(const Outage &o, Clock::time_point lost)
    {
        ASSERT_NO_FATAL_FAILURE(expect_paused_attempt(lost));
        if (o.listener == Listening::closed_on_next_attempt) {
            ASSERT_NO_FATAL_FAILURE(expect_success());
            ASSERT_NO_FATAL_FAILURE(drop_queued_attempt());
            ASSERT_NO_FATAL_FAILURE(expect_paused_attempt(Clock::now()));
        }
        if (o.listener != Listening::kept) {
            ASSERT_TRUE(client->expect_line(Stream::err, refusal_warning())) << client->err();
            auto refused = Clock::now();
            ASSERT_NO_FATAL_FAILURE(listen_again());
            ASSERT_NO_FATAL_FAILURE(expect_paused_attempt(refused));
        }
        peer = server->accept(5000ms);
        ASSERT_TRUE(peer) << "the new attempt did not connect";
        ASSERT_NO_FATAL_FAILURE(expect_success());
    }

    // A client that tries again at once: a new attempt after each failure,
    // and the server reached as soon as it listens again.
    void come_back_at_once(const Outage &o, Clock::time_point lost)
    {
        ASSERT_TRUE(next_try()) << "no new attempt";
        delays.push_back(since(lost).count());
        note_bound("new attempt after a loss", p.does->reconnect_after.most, since(lost));
        EXPECT_LE(since(lost), p.does->reconnect_after.most) << "the new attempt waited";
        if (o.listener == Listening::closed_on_next_attempt) {
            ASSERT_NO_FATAL_FAILURE(drop_queued_attempt());
            ASSERT_TRUE(next_try()) << "no new attempt after the reset";
        }
        if (o.listener != Listening::kept) {
            for (int i = 0; i < refusals_at_once; i++)
                ASSERT_TRUE(next_try())
                    << "refused attempt " << i << " was not followed by another";
            ASSERT_NO_FATAL_FAILURE(listen_again());
        }
        peer = server->accept(5000ms);
        ASSERT_TRUE(peer) << "no attempt reached the server; " << tail(client->transcript());
        // Under Wine, a refusal seen in both sets makes the client try twice
        // in one turn, and the second try drops a connection the first made.
        for (int tries = 0; refusals_may_be_read(p) && peer->wait_eof(300ms); tries++) {
            ASSERT_LT(tries, 5) << "every connection was dropped";
            peer = server->accept(5000ms);
            ASSERT_TRUE(peer) << "no attempt reached the server";
        }
    }

    // The chat works on the current connection: what the server sends is
    // printed, and what is typed, where typing reaches the client, is sent.
    void expect_chat(int round)
    {
        std::string text = "round " + std::to_string(round);
        ASSERT_TRUE(peer->send_all(text + "\n"));
        ASSERT_TRUE(client->expect_line(Stream::out, "^" + text + "$"))
            << client->out() << client->err();
        if (!typing_reaches(p))
            return;
        std::string typed = "typed " + std::to_string(round) + "\n";
        ASSERT_TRUE(client->write_stdin(typed));
        EXPECT_EQ(peer->recv_exact(typed.size(), 5000ms), typed);
    }

    // Still running, with nothing on stderr but the warnings of the losses
    // and refusals, nothing on stdout but its own lines and what was sent.
    void expect_unharmed(int rounds, int losses, int refusals)
    {
        EXPECT_TRUE(client->running()) << client->err();
        int warned = client->count_lines(Stream::err, loss_warning(true));
        int refused = client->count_lines(Stream::err, refusal_warning());
        EXPECT_EQ(warned, losses) << client->err();
        EXPECT_EQ(client->count_lines(Stream::err, "."), warned + refused) << client->err();
        if (!refusals_may_be_read(p)) {
            int expected = warns_refusals(p) ? refusals : 0;
            EXPECT_EQ(refused, expected) << client->err();
        }
        EXPECT_EQ(client->count_lines(Stream::out, "^round [0-9]+$"), rounds + 1);
        EXPECT_EQ(client->count_lines(Stream::out, "^(?!II |round [0-9]+$)"), 0) << client->out();
        if (pauses_after_loss()) {
            EXPECT_EQ(client->count_lines(Stream::out, "connect try"), 1 + losses + refusals);
        }
        if (!under_wine(p)) {
            EXPECT_EQ(sockets_open(client->pid()), 1) << "sockets left open";
        }
    }
};

TEST_P(RestartTest, SurvivesAServerThatRestartsAgainAndAgain)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_NO_FATAL_FAILURE(expect_chat(0));
    int round = 0, losses = 0, refusals = 0;
    for (const Outage &outage : outages) {
        Outage o = as_run_for(p, outage);
        SCOPED_TRACE(o.what);
        round++;
        Clock::time_point lost = go_away(o);
        ASSERT_TRUE(client->expect_line(Stream::err, loss_warning(o.reset))) << client->err();
        if (pauses_after_loss()) {
            ASSERT_NO_FATAL_FAILURE(come_back_after_pauses(o, lost));
        } else {
            ASSERT_NO_FATAL_FAILURE(come_back_at_once(o, lost));
        }
        ASSERT_NO_FATAL_FAILURE(expect_chat(round));
        losses += o.listener == Listening::closed_on_next_attempt ? 2 : 1;
        refusals += o.listener == Listening::kept ? 0 : 1;
    }
    RecordProperty("reconnect_delays_ms", joined(delays));
    std::printf("%s: reconnect delays (ms): %s\n", p.name, joined(delays).c_str());
    expect_unharmed(round, losses, refusals);
}

constexpr size_t bulk_bytes = 4 << 20;

// A chunk size up to 64 KiB, a small one as often as one beyond the
// client's 1460-byte read or a big one.
size_t chunk_size(std::mt19937_64 &rng)
{
    static const size_t limits[] = {16, 1460, 64 * 1024};
    size_t limit = limits[std::uniform_int_distribution<size_t>(0, 2)(rng)];
    return std::uniform_int_distribution<size_t>(1, limit)(rng);
}

class BadBytesTest : public ClientFixture
{
};

TEST_P(BadBytesTest, CopiesRandomBinaryToStandardOutputByteExact)
{
    uint64_t seed = run_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (CHAT_STRESS_SEED replays it)");
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::string sent(bulk_bytes, '\0');
    Pattern(seed).fill(sent.data(), sent.size());

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connect());
    // The client's own lines are all printed before anything arrives.
    std::string lines = client->out();
    ASSERT_EQ(client->count_lines(Stream::out, "^II "), p.texts->client_connect ? 3 : 2) << lines;

    auto started = Clock::now();
    int chunks = 0;
    for (size_t at = 0; at < sent.size(); chunks++) {
        size_t n = std::min(chunk_size(rng), sent.size() - at);
        ASSERT_TRUE(peer->send_all(std::string_view(sent).substr(at, n), 60000ms))
            << "the client stopped taking bytes at " << at << "; " << client->err();
        at += n;
    }
    bool all = client->wait_bytes(Stream::out, lines.size() + sent.size(), 60000ms);
    std::printf("%s: %zu bytes in %d chunks printed in %lld ms\n", p.name, sent.size(), chunks,
                (long long)since(started).count());
    std::string out = client->out();
    ASSERT_EQ(out.compare(0, lines.size(), lines), 0) << "the client's lines changed";
    std::string printed = out.substr(lines.size());
    EXPECT_TRUE(all && printed == sent) << first_difference(printed, sent);
    EXPECT_TRUE(client->running()) << client->err();
    EXPECT_EQ(client->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, RestartTest, ::testing::ValuesIn(programs_where(reconnects)),
                         ProgramName());
INSTANTIATE_TEST_SUITE_P(Programs, BadBytesTest, ::testing::ValuesIn(programs()), ProgramName());
CHAT_MARK_SUITE(bulk, BadBytesTest);

} // namespace
} // namespace harness
