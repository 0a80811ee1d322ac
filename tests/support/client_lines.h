// The connect-try line a client prints as it tries its server, built from
// its row's texts.  The white-box tests find its text in what they capture;
// rows.h makes the pattern the process and stress tests match.
#ifndef CHAT_TESTS_CLIENT_LINES_H
#define CHAT_TESTS_CLIENT_LINES_H

#include <string>

#include "texts.h"

namespace harness
{

// The try line up to its socket number: "II <attempt>: connect try to
// <host> (<named>) port <port> socket ", where host is the address the
// client was given and named how it names the server (that address, or the
// name a lookup gave).
inline std::string try_text(const Texts &t, const std::string &host, const std::string &named,
                            const std::string &port)
{
    return std::string("II ") + t.client_attempt + ": connect try to " + host + " (" + named +
           ") port " + port + " socket ";
}

} // namespace harness

#endif
