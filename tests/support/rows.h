// What a test gives a program and expects of it, read from its row (its
// texts and behaviour columns, programs.h): the arguments that start it as
// a server, its connect-try line, whether a server has room for a peer, and
// predicates on the columns that the stress tests choose their rows by.
#ifndef CHAT_TESTS_ROWS_H
#define CHAT_TESTS_ROWS_H

#include <string>
#include <vector>

#include "client_lines.h"
#include "programs.h"

namespace harness
{

// The arguments that make p a server on port and host.  Without a host a
// server listens on every address; one that needs a host (its
// server_needs_host column) gets 127.0.0.1.
inline std::vector<std::string> server_args(const Program &p, int port, const char *host = nullptr)
{
    if (host == nullptr && p.does->server_needs_host)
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

// The same, however the server is named: where one host has several
// addresses, each attempt names the one it tries.
inline std::string try_line(const Program &p, const std::string &host, int port)
{
    // A newline, which no text has, stands for the name until the pattern
    // takes its place.
    const std::string text = try_text(*p.texts, host, "\n", std::to_string(port));
    const size_t named = text.find('\n');
    return "^" + literal(text.substr(0, named)) + ".*" + literal(text.substr(named + 1)) +
           "([0-9]+)$";
}

// Whether a server with in_set sockets in its set, the listening socket
// included, can still serve a peer given the descriptor or handle fd: its
// fd_limit and set_capacity columns.
inline bool has_room(const Program &p, long long fd, int in_set)
{
    return fd < p.does->fd_limit && (p.does->set_capacity == 0 || in_set < p.does->set_capacity);
}

// Whether p names the addresses it shows by looking them up.
inline bool looks_up_names(const Program &p)
{
    return p.does->looks_up_names;
}

// Whether no later stage of p's line is in p's build.
inline bool last_of_its_line(const Program &p)
{
    for (const Program &q : programs())
        if (q.line == p.line && q.build == p.build && q.stage > p.stage)
            return false;
    return true;
}

} // namespace harness

#endif
