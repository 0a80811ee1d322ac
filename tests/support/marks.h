// Marks: what a test needs of the machine it shares with the other tests,
// declared in its own source and read by its registration in CMake, which
// gives its rows a Wine prefix or a resource lock by them.
#pragma once

#include <gtest/gtest.h>

namespace harness
{

enum class Mark {
    bulk,    // streams megabytes through a relay: its Wine rows take turns in
             // the bulk prefix
    console, // types into a console: its Wine rows have the console prefix
    timed,   // holds a reader's longest gap to the relay's send timeout: its
             // Linux rows take turns (the server stress tests)
};

} // namespace harness

// CHAT_MARK(mark, Suite, Test) marks one test of a value-parameterized suite,
// CHAT_MARK_SUITE(mark, Suite) all of them.  Each stands on a line of its own,
// written just so, after the suite's INSTANTIATE_TEST_SUITE_P: CMake reads the
// line (function `marked` in tests/CMakeLists.txt) and stops at one it cannot
// read.  A mark that is not one of the above, or that names a test or suite
// that is not defined (one renamed since), does not compile.
#define CHAT_MARK(mark, suite, test)                                                               \
    static_assert(static_cast<int>(::harness::Mark::mark) >= 0 &&                                  \
                      sizeof(GTEST_TEST_CLASS_NAME_(suite, test)) > 0,                             \
                  #suite "." #test " is marked " #mark)
#define CHAT_MARK_SUITE(mark, suite)                                                               \
    static_assert(static_cast<int>(::harness::Mark::mark) >= 0 && sizeof(suite) > 0,               \
                  #suite " is marked " #mark)
