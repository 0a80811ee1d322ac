/*
 * Keeps the longest gap between successive marks on the steady clock, with the clock's zero time
 * point standing for no mark yet.
 */
#include "timing.h"

#include <algorithm>

namespace harness
{

void Gaps::mark()
{
    auto now = std::chrono::steady_clock::now();
    if (last_ != std::chrono::steady_clock::time_point{})
        longest_ = std::max(longest_, std::chrono::duration_cast<Ms>(now - last_));
    last_ = now;
}

Ms Gaps::longest_until_now() const
{
    if (last_ == std::chrono::steady_clock::time_point{})
        return longest_;
    return std::max(longest_, since(last_));
}

} // namespace harness
