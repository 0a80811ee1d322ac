// Stages 0 and 1 name a connection by its slot index.  A test's adapter
// derives from this, after the program's source.
#ifndef CHAT_TESTS_SLOT_INDEX_H
#define CHAT_TESTS_SLOT_INDEX_H

#include <string>
#include <utility>
#include <vector>

struct SlotIndex {
    typedef int handle_t;

    static handle_t slot(int i) { return i; }

    // What every per-connection operation checks first.
    static constexpr const char *range_text = "id >= 0 && id < CONNMAX";

    // Indexes just outside the table, each with a name for test messages.
    static std::vector<std::pair<std::string, handle_t>> bad_handles()
    {
        return {{"-1", -1}, {"CONNMAX", CONNMAX}};
    }
};

#endif
