// What the process tests share: starting a program in either mode on a
// fresh port, joining raw peers to a server, and test data.
#ifndef CHAT_TESTS_COMMON_H
#define CHAT_TESTS_COMMON_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "marks.h"
#include "net.h"
#include "ports.h"
#include "process.h"
#include "procfs.h"
#include "programs.h"
#include "rows.h"
#include "timing.h"

namespace harness
{

using namespace std::chrono_literals;

// A program running in server mode, past its "listen on socket" line.
struct Server {
    std::unique_ptr<Process> proc;
    int port = 0;
    std::string host; // as its first line shows it
    long long listen_socket = -1;
};

// Starts p as a server on a fresh port and on host.  Without a host a
// server that needs none listens on every address; one that needs one
// (server_needs_host) gets 127.0.0.1.  Fails the test unless it reaches its listen line.
Server start_server(const Program &p, const char *host = nullptr, const SpawnOptions &opt = {},
                    Keyboard keyboard = Keyboard::pipe);

// A raw peer of a server, accepted and announced by it.
struct Member {
    std::unique_ptr<Peer> peer;
    long long socket = -1; // the server's descriptor or handle for it
};

// How p names a loopback peer or server address: by the resolver's name for
// it where it looks names up, else by the numeric address.
std::string peer_text(const Program &p, Family f = Family::v4);

// Connects a peer and waits for the server's "new connection" line, so the
// peer is sure to be a member before anything is sent.  A positive rcvbuf
// is the peer's receive buffer, set before it connects.
Member join(Server &s, const Program &p, Family f = Family::v4, int rcvbuf = 0);

// The process that holds s's sockets: the server itself, or under Wine its
// prefix's wineserver (a Wine program keeps none of its own open).
pid_t socket_holder(const Program &p, const Server &s);

// Receives n bytes on each peer at the same time, so that no peer's full
// buffers hold up the relay while another is read.
std::vector<std::string> recv_all(const std::vector<Peer *> &peers, size_t n, Ms timeout);

// A pattern for the whole stderr line that reports a failed check of p's,
// in its runtime's form, naming the function (the Windows form names none)
// and quoting the condition.
std::string check_report(const Program &p, const std::string &function, const std::string &text);

// The text p's failed-call lines give for no error at all: the C library's
// or the Winsock one (its no_error column).
std::string no_error_text(const Program &p);

// Limits of the descriptors a server can serve: values below fd_limit, and
// at most set_capacity handles in its set, the listening socket included (0:
// no limit but the values).  The row's columns of the same names.
struct ServeLimits {
    long long fd_limit;
    int set_capacity;
};
ServeLimits serve_limits(const Program &p);

// Whether typing reaches p from a pipe or a terminal, with no console typer
// between (Keyboard::pipe).  Not the Windows build: the console runtime's key
// test looks at the console alone, never at a piped standard input, and
// Wine's console starts reading a terminal only once the program asks it for
// a line, which these programs do only after the key test has seen a key.
// Keyboard::console reaches every row.
bool typing_reaches(const Program &p);

// How long p may take from its launch to a first sign of its loop, such as
// its connection: 5 s, times the row's time factor (Wine starts a program
// in a second or more, several for the console typer's three processes).
Ms start_wait(const Program &p);

// How long a typed line may take to reach the server: 5 s, times the row's
// time factor.  Under Wine each character typed is several requests to the
// Wine server, which a loaded machine delays by seconds.
Ms typed_wait(const Program &p);

// How long the first bytes typed into a started client may take to reach
// the server: typed_wait, and under Wine 60 s.  They wait there for the
// console typer's processes and the console to start, which a loaded
// machine delays in steps of seconds (10.2 s seen on two cores), and which
// is no time of the program's.
Ms first_typed_wait(const Program &p);

// Whether a refused connect may reach p's read handler too: its
// refusal_may_be_read column (programs.h says when).
bool refusals_may_be_read(const Program &p);

} // namespace harness

#endif
