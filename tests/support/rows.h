// What a test gives a program and expects of it, read from its row: the
// arguments that start it as a server, and its connect-try line.
#ifndef CHAT_TESTS_ROWS_H
#define CHAT_TESTS_ROWS_H

#include <string>
#include <vector>

#include "client_lines.h"
#include "programs.h"

namespace harness
{

// The arguments that make p a server on port and host.  Without a host the
// Linux lines listen on every address; the Windows line, which needs one,
// gets 127.0.0.1.
inline std::vector<std::string> server_args(const Program &p, int port, const char *host = nullptr)
{
    if (host == nullptr && p.line == Line::windows)
        host = "127.0.0.1";
    std::vector<std::string> args = {"s", std::to_string(port)};
    if (host != nullptr)
        args.push_back(host);
    return args;
}

// The whole try line of p's attempt on host and port, naming the server as
// `named`, as a pattern whose first group is the socket.
inline std::string try_line(const Program &p, const std::string &host, const std::string &named,
                            int port)
{
    return "^" + literal(try_text(*p.texts, host, named, std::to_string(port))) + "([0-9]+)$";
}

} // namespace harness

#endif
