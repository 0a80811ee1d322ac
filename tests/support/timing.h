// Time as the tests measure it: how long since a moment, the longest wait
// between marks (arrivals, attempts, and a start where that counts), and a
// value polled until it settles.
#ifndef CHAT_TESTS_TIMING_H
#define CHAT_TESTS_TIMING_H

#include <chrono>
#include <string>
#include <thread>

namespace harness
{

using Ms = std::chrono::milliseconds;

// Time passed since t.
inline Ms since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t);
}

// The longest wait a reader had between two of its marks: arrivals, and the
// start of its wait where that counts too (a first mark before anything can
// arrive).
class Gaps
{
  public:
    // Marks an arrival now.
    void mark();
    // The longest wait between two marks.
    Ms longest() const { return longest_; }
    // The same, counting the wait since the last mark as well: a reader
    // that got nothing more until now has waited that long too.
    Ms longest_until_now() const;

  private:
    std::chrono::steady_clock::time_point last_{};
    Ms longest_{0};
};

// A bounded wait of the harness.  When CHAT_TEST_WAITS names a file, each
// wait appends one line to it as it ends: the test, the wait, its bound,
// what it took and whether it was met, so that a whole run shows the margin
// of every bound.
class WaitNote
{
  public:
    WaitNote(std::string what, Ms bound);
    ~WaitNote();
    WaitNote(const WaitNote &) = delete;
    WaitNote &operator=(const WaitNote &) = delete;
    // The wait got what it waited for; else it is noted as missed.
    void met() { met_ = true; }

  private:
    std::string what_;
    Ms bound_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool met_ = false;
};

// Notes, as a WaitNote does, a time that a test bounds: what it measured
// against its bound.
void note_bound(const std::string &what, Ms bound, Ms took);

// Polls until value() equals want or the deadline passes; the last value.
template <class F>
int settles_at(int want, Ms timeout, F value)
{
    WaitNote note("settles_at", timeout);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int v = value();
    while (v != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(Ms(20));
        v = value();
    }
    if (v == want)
        note.met();
    return v;
}

// Polls until value() has stayed the same for `quiet`, or the deadline
// passes; the last value.
template <class F>
int steady_value(Ms quiet, Ms timeout, F value)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int v = value();
    auto changed = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - changed < quiet &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(Ms(20));
        int now = value();
        if (now != v) {
            v = now;
            changed = std::chrono::steady_clock::now();
        }
    }
    return v;
}

} // namespace harness

#endif
