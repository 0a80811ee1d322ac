// The monotonic clock as a program's timers read it, settable by a test that
// needs an exact reading.  Include this before the program's source: the
// program then calls test_clock_gettime wherever it calls clock_gettime, and
// gets the real reading unless a test has set one.  Only CLOCK_MONOTONIC is
// replaced, so a program that timed itself by another clock would miss the
// readings the tests set.  program_source.h includes this before the
// program, if no header has yet, and undoes the macro after it.
#ifndef CHAT_TESTS_TEST_CLOCK_H
#define CHAT_TESTS_TEST_CLOCK_H

#include <time.h>

namespace test_clock
{
inline bool fixed = false; // false: the real monotonic clock
inline struct timespec now;

inline void set(time_t sec, long nsec)
{
    fixed = true;
    now = {sec, nsec};
}

inline void reset()
{
    fixed = false;
}
} // namespace test_clock

static inline int test_clock_gettime(clockid_t id, struct timespec *ts)
{
    if (id == CLOCK_MONOTONIC && test_clock::fixed) {
        *ts = test_clock::now;
        return 0;
    }
    return clock_gettime(id, ts);
}

#define clock_gettime test_clock_gettime

#endif
