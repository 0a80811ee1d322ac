// Stages 2 and 3 name a connection by a pointer to its record.  A test's
// adapter derives from this, after the program's source.
#ifndef CHAT_TESTS_RECORD_POINTER_H
#define CHAT_TESTS_RECORD_POINTER_H

#include <string>
#include <utility>
#include <vector>

struct RecordPointer {
    typedef struct conn_rec *handle_t;

    static handle_t slot(int i) { return &conn[i]; }

    // What every per-connection operation checks first.
    static constexpr const char *range_text = "obj >= &conn[0] && obj < &conn[CONNMAX]";

    // Records that are not in the table, each with a name for test messages.
    static std::vector<std::pair<std::string, handle_t>> bad_handles()
    {
        static struct conn_rec outside; // a record of the test's own
        return {{"NULL", NULL},
                {"a record outside conn", &outside},
                {"&conn[CONNMAX]", &conn[CONNMAX]}};
    }
};

#endif
