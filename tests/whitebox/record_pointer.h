// Stages 2 and 3 name a connection by a pointer to its record.  Include after
// the program's source, before the shared cases.
#ifndef CHAT_TESTS_RECORD_POINTER_H
#define CHAT_TESTS_RECORD_POINTER_H

#include <string>
#include <utility>
#include <vector>

typedef struct conn_rec *handle_t;

static inline handle_t slot(int i)
{
    return &conn[i];
}

// What every per-connection operation checks first.
#define RANGE_TEXT "obj >= &conn[0] && obj < &conn[CONNMAX]"

// Records that are not in the table, each with a name for test messages.
static inline std::vector<std::pair<std::string, handle_t>> bad_handles()
{
    static struct conn_rec outside; // a record of the test's own
    return {
        {"NULL", NULL}, {"a record outside conn", &outside}, {"&conn[CONNMAX]", &conn[CONNMAX]}};
}

#endif
