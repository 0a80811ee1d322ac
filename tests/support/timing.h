// Time as the tests measure it: how long since a moment, and the longest
// wait between marks (arrivals, attempts, and a start where that counts).
#ifndef CHAT_TESTS_TIMING_H
#define CHAT_TESTS_TIMING_H

#include <chrono>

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

} // namespace harness

#endif
