/*
 * Launches a program as a server, connects raw peers to it and turns its output into values the
 * tests can compare. start_server comes first, since join needs its port and running process; both
 * read socket numbers out of lines matched on stdout. Failures are recorded without stopping the
 * test, so callers must check what they get back. The remaining functions derive patterns, limits
 * and waits from the program's row.
 */
#include "common.h"

#include <future>

namespace harness
{

Server start_server(const Program &p, const char *host, const SpawnOptions &opt, Keyboard keyboard)
{
    Server s;
    s.port = free_port();
    std::vector<std::string> args = server_args(p, s.port, host);
    // With two arguments or fewer no host was passed, and the expected text is then "(null)".
    s.host = args.size() > 2 ? args[2] : "(null)";
    s.proc = launch(p, args, opt, keyboard);
    auto m = s.proc->expect_line(Stream::out,
                                 literal(p.texts->server_open) + ": listen on socket ([0-9]+)$");
    if (!m) {
        ADD_FAILURE() << p.name << " did not listen; stderr:\n" << s.proc->err();
        // The process is still handed back, with listen_socket left at -1.
        return s;
    }
    s.listen_socket = std::stoll((*m)[1]);
    return s;
}

pid_t socket_holder(const Program &p, const Server &s)
{
    if (under_wine(p))
        return wineserver_of(p.wine_prefix());
    return s.proc->pid();
}

std::string peer_text(const Program &p, Family f)
{
    return p.does->looks_up_names ? "localhost" : loopback(f);
}

Member join(Server &s, const Program &p, Family f, int rcvbuf)
{
    Member m;
    m.peer = Peer::connect(f, s.port, Ms(5000), rcvbuf);
    if (!m.peer) {
        ADD_FAILURE() << "cannot connect to " << p.name << " on port " << s.port;
        return m;
    }
    auto line =
        s.proc->expect_line(Stream::out, literal(p.texts->server_handle) + ": new connection " +
                                             literal(peer_text(p, f)) + " on socket ([0-9]+)$");
    if (!line) {
        ADD_FAILURE() << p.name << " did not announce the peer; stdout:\n" << s.proc->out();
        // Here peer is set but socket stays -1, so a non-null peer alone does not prove the
        // announcement.
        return m;
    }
    m.socket = std::stoll((*line)[1]);
    return m;
}

std::vector<std::string> recv_all(const std::vector<Peer *> &peers, size_t n, Ms timeout)
{
    // Every receive starts before the first get(), so two peers with a 5 s timeout take about 5 s,
    // not 10. Results keep the order of peers.
    std::vector<std::future<std::string>> pending;
    for (Peer *peer : peers)
        pending.push_back(
            std::async(std::launch::async, [=] { return peer->recv_exact(n, timeout); }));
    std::vector<std::string> got;
    for (auto &f : pending)
        got.push_back(f.get());
    return got;
}

std::string check_report(const Program &p, const std::string &function, const std::string &text)
{
    if (p.does->runtime == Runtime::windows)
        return "^Assertion failed: " + literal(text) + ", file " + literal(p.source()) +
               ", line [0-9]+$";
    // The name is matched twice, as program and as source file; ".*" admits a directory, as in "x:
    // src/x.cpp:12: f: Assertion `c' failed."
    return "^" + literal(p.name) + ": .*" + literal(p.name) +
           "\\.cpp:[0-9]+: " + literal(function) + ": Assertion `" + literal(text) + "' failed\\.$";
}

std::string no_error_text(const Program &p)
{
    return p.does->no_error;
}

ServeLimits serve_limits(const Program &p)
{
    return {p.does->fd_limit, p.does->set_capacity};
}

bool typing_reaches(const Program &p)
{
    return !under_wine(p);
}

Ms start_wait(const Program &p)
{
    return 5000ms * p.time_factor();
}

Ms typed_wait(const Program &p)
{
    return 5000ms * p.time_factor();
}

Ms first_typed_wait(const Program &p)
{
    // The 60 s is flat: the time factor scales only typed_wait.
    return under_wine(p) ? 60000ms : typed_wait(p);
}

bool refusals_may_be_read(const Program &p)
{
    return p.does->refusal_may_be_read;
}

} // namespace harness
