// Stages 0 and 1 name a connection by its slot index.  Include after the
// program's source, before the shared cases.
#ifndef CHAT_TESTS_SLOT_INDEX_H
#define CHAT_TESTS_SLOT_INDEX_H

#include <string>
#include <utility>
#include <vector>

typedef int handle_t;

static inline handle_t slot(int i)
{
    return i;
}

// What every per-connection operation checks first.
#define RANGE_TEXT "id >= 0 && id < CONNMAX"

// Indexes just outside the table, each with a name for test messages.
static inline std::vector<std::pair<std::string, handle_t>> bad_handles()
{
    return {{"-1", -1}, {"CONNMAX", CONNMAX}};
}

#endif
