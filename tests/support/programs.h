// The table of programs under test.  A behaviour shared by several programs
// is one test body run over the rows that have it; a new program adds a row.
#ifndef CHAT_TESTS_PROGRAMS_H
#define CHAT_TESTS_PROGRAMS_H

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "process.h"
#include "texts.h"

namespace harness
{

enum class Line { native, console_port, windows };

// The Windows line is built twice: for Linux on our Winsock layer, and for
// Windows with the cross compiler, run under Wine.
enum class Build { for_linux, for_windows };

// Where a program's standard input comes from.  A Windows program reads
// its keyboard from a console alone, never from a redirected standard input:
// Keyboard::console runs the Windows build through the console typer, which
// types what the test writes to standard input into a console of the
// program's own.  A Linux build reads the pipe either way.
enum class Keyboard { pipe, console };

// ---- What each program does: its behaviour columns ----------------------
//
// A test body that expects one thing of one program and another of the next
// reads it here, never from the program's line or stage: a ruling that
// changes a behaviour changes the rows that have it, and the tests follow.
// Each column is described once, below, where Behaviour declares it.

// What a client does once its connection is lost, or a connect it noticed
// failed.
enum class AfterLoss {
    ends_with_a_line,  // an "EE" line naming the failure, then its end check
    ends_on_its_check, // the check of its read alone, with no line of its own
    tries_after_pause, // warns, closes its socket and tries again 5000 ms later
    tries_at_once,     // warns and tries again in the same turn of its loop
};

// Who hears of a connect the server refused.
enum class Refusal {
    warned,    // the client: a line naming the refusal, at its failure level
    silent,    // nobody: seen in the except set, and the next try is made
    unnoticed, // not even the client: it watches no except set, and waits
};

// How the client reads what is typed at it.
enum class Typing {
    watched,         // standard input is in the select() set, like a socket
    polled_by_loop,  // the loop itself looks at the keyboard every turn
    polled_by_timer, // a 40 ms timer looks at the keyboard
};

// What the end of a client's standard input does.
enum class InputEnd {
    ends_as_a_loss, // ends it as a lost connection would ("rv 0: Success")
    ignored,        // it is no longer watched; the chat goes on
    ends_on_check,  // the keyboard's check ("rv != NULL") ends it
};

// What a client does with a host or a port longer than the 79 characters
// it keeps of each to reconnect to.
enum class LongTarget {
    not_kept,  // it keeps no copy, and uses its arguments whole
    cut_to_79, // the copy is cut: what follows the 79th character is lost
    refused,   // an "EE" line at start: a cut copy could be empty, which
               // would mean the local host or port 0
};

// The runtime's conventions: the form of the usage text ("./name", an
// optional or a required server host), of a failed check's report, and how
// the bare program name is taken from the path it was started by.
enum class Runtime {
    c_library, // glibc's assert report naming the function; "/" in paths
    windows,   // "Assertion failed: ..., file ..., line N"; ".exe", backslashes
};

// The socket interface it is written to, and the resolver's and sockets'
// ways that come with it.
enum class Sockets { berkeley, winsock };

// A stretch of time measured by a test, from the least to the most it may
// last on a loaded machine (both ends are part of the behaviour: "no sooner
// than a second" is as much a ruling as "never a 5000 ms pause").
struct Span {
    Ms least;
    Ms most;
};

// A span where the row has no such wait (a client that never tries again).
constexpr Span no_span = {Ms(0), Ms(0)};

class BehaviourRow;

// Made only by BehaviourRow, so that no row is a list of positional values.
struct Behaviour {
    // After a loss, and the wait from the warning of a lost connection to
    // the next try line (no_span for a client that ends).
    AfterLoss after_loss{};
    Span reconnect_after{};
    // The level of its connect-failure lines, "EE" where the failure ends
    // it and "WW" where it tries again; none where it prints no such line.
    const char *failure_level = nullptr;
    // Whether its connect success and failure lines name the server
    // ("to 127.0.0.1 port 5000 socket 3") or the socket alone.
    bool connect_lines_name_server = false;

    // A refused connect: who hears of it, and whether it may reach the read
    // handler too, which then reports it as a lost connection ("rv 0:
    // Connection refused"): the console-port stage 0 reads its socket from
    // the attempt on, and Wine now and then shows a refusal in the read set
    // as well as in the except set (so the client may also try twice in one
    // turn, the second try dropping a connection the first had made).
    Refusal refusal{};
    bool refusal_may_be_read = false;
    // From a try line to the refusal's being acted on (the next address,
    // the warning, the next try): at once on Linux and under Wine; no
    // sooner than 1000 ms from the Winsock layer, as a Windows host.
    Span refusal_delay{};
    // Between two try lines while nothing listens at the target (no_span
    // where it never tries again).
    Span retry_gap{};

    // The keyboard: how it is read, what its end does to a client, and
    // whether a key holds the loop until Enter (the Windows console's key
    // test sees the first key, and the line read that follows waits for
    // the rest).
    Typing typing{};
    InputEnd input_end{};
    bool keys_hold_the_loop = false;

    // Whether it looks up the names of the addresses it shows (peers, the
    // target): through the hosts file, which tests can make private.
    bool looks_up_names = false;
    // Whether its server needs a host on the command line.
    bool server_needs_host = false;
    // What a client does with a host or port too long to keep, the
    // runtime's conventions and the socket interface (their types say how).
    LongTarget long_target{};
    Runtime runtime{};
    Sockets sockets{};

    // Error texts of its failed-call lines: the text for "no error" (a
    // read of 0 with nothing pending), a bind to a port in use, a send that
    // timed out on a stuck peer; a pattern for the rest of the line after
    // "getaddrinfo: " for a service the resolver does not know.
    const char *no_error = nullptr;
    const char *port_in_use = nullptr;
    const char *send_timeout = nullptr;
    const char *unknown_service = nullptr;
    // The check that ends a client whose standard output cannot be written.
    const char *output_check = nullptr;

    // What a server can serve: descriptors below fd_limit, and at most
    // set_capacity sockets in its set, the listening one included (0: no
    // limit but the values).
    long long fd_limit = 0;
    int set_capacity = 0;

  private:
    friend class BehaviourRow;
    constexpr Behaviour() {}
};

// A row of behaviour, written like a row of texts (texts.h), each value next
// to its column's name, every column once and in the order of Behaviour:
//
//     constexpr Behaviour watched_pausing = BehaviourRow()
//         .after_loss(AfterLoss::tries_after_pause)
//         .reconnect_after({4500ms, 7000ms})
//         ...
//         .set_capacity(0);
//
// A constexpr row that leaves a column out, names one twice or has two in
// each other's place does not compile: the error is a call to the function
// below, "in 'constexpr' expansion of" the first setter out of place (or of
// the conversion, when the row stops short).
class BehaviourRow
{
  public:
    constexpr BehaviourRow after_loss(AfterLoss v) const
    {
        return set(&Behaviour::after_loss, v, 0);
    }
    constexpr BehaviourRow reconnect_after(Span v) const
    {
        return set(&Behaviour::reconnect_after, v, 1);
    }
    constexpr BehaviourRow failure_level(const char *v) const
    {
        return set(&Behaviour::failure_level, v, 2);
    }
    constexpr BehaviourRow connect_lines_name_server(bool v) const
    {
        return set(&Behaviour::connect_lines_name_server, v, 3);
    }
    constexpr BehaviourRow refusal(Refusal v) const { return set(&Behaviour::refusal, v, 4); }
    constexpr BehaviourRow refusal_may_be_read(bool v) const
    {
        return set(&Behaviour::refusal_may_be_read, v, 5);
    }
    constexpr BehaviourRow refusal_delay(Span v) const
    {
        return set(&Behaviour::refusal_delay, v, 6);
    }
    constexpr BehaviourRow retry_gap(Span v) const { return set(&Behaviour::retry_gap, v, 7); }
    constexpr BehaviourRow typing(Typing v) const { return set(&Behaviour::typing, v, 8); }
    constexpr BehaviourRow input_end(InputEnd v) const { return set(&Behaviour::input_end, v, 9); }
    constexpr BehaviourRow keys_hold_the_loop(bool v) const
    {
        return set(&Behaviour::keys_hold_the_loop, v, 10);
    }
    constexpr BehaviourRow looks_up_names(bool v) const
    {
        return set(&Behaviour::looks_up_names, v, 11);
    }
    constexpr BehaviourRow server_needs_host(bool v) const
    {
        return set(&Behaviour::server_needs_host, v, 12);
    }
    constexpr BehaviourRow long_target(LongTarget v) const
    {
        return set(&Behaviour::long_target, v, 13);
    }
    constexpr BehaviourRow runtime(Runtime v) const { return set(&Behaviour::runtime, v, 14); }
    constexpr BehaviourRow sockets(Sockets v) const { return set(&Behaviour::sockets, v, 15); }
    constexpr BehaviourRow no_error(const char *v) const
    {
        return set(&Behaviour::no_error, v, 16);
    }
    constexpr BehaviourRow port_in_use(const char *v) const
    {
        return set(&Behaviour::port_in_use, v, 17);
    }
    constexpr BehaviourRow send_timeout(const char *v) const
    {
        return set(&Behaviour::send_timeout, v, 18);
    }
    constexpr BehaviourRow unknown_service(const char *v) const
    {
        return set(&Behaviour::unknown_service, v, 19);
    }
    constexpr BehaviourRow output_check(const char *v) const
    {
        return set(&Behaviour::output_check, v, 20);
    }
    constexpr BehaviourRow fd_limit(long long v) const { return set(&Behaviour::fd_limit, v, 21); }
    constexpr BehaviourRow set_capacity(int v) const
    {
        return set(&Behaviour::set_capacity, v, 22);
    }

    // The finished row.
    constexpr operator Behaviour() const
    {
        if (next_ != columns)
            a_row_of_behaviour_names_every_column_once_in_the_order_of_Behaviour();
        return row_;
    }

  private:
    // As many as Behaviour has columns, each setter above giving its
    // column's place among them.
    static constexpr int columns = 23;

    // Not constexpr: reached while a constexpr row is built, it fails the
    // build under its name; reached at run time, it ends the program.
    static void a_row_of_behaviour_names_every_column_once_in_the_order_of_Behaviour();

    template <class T>
    constexpr BehaviourRow set(T Behaviour::*column, T v, int place) const
    {
        if (next_ != place)
            a_row_of_behaviour_names_every_column_once_in_the_order_of_Behaviour();
        BehaviourRow next = *this;
        next.row_.*column = v;
        next.next_++;
        return next;
    }

    Behaviour row_;
    int next_ = 0; // the place of the column due next
};

struct Program {
    const char *name; // the executable's file name
    Line line;
    int stage;
    const Texts *texts;
    const Behaviour *does; // its behaviour columns
    Build build = Build::for_linux;

    // The deliverable it was built from ("chat-win-3" for "chat-win-3.exe"),
    // and that source as check reports name it ("windows/chat-win-3.cpp").
    std::string deliverable() const;
    std::string source() const;
    std::string path() const; // the built executable
    // The command line that runs it with args, and what it needs added to
    // the environment.
    std::vector<std::string> command(const std::vector<std::string> &args,
                                     Keyboard keyboard = Keyboard::pipe) const;
    std::vector<std::string> environment() const;
    // The Wine prefix it runs in; empty for a Linux build.
    std::string wine_prefix() const;
    // How much longer than a native program it may take to start and answer.
    int time_factor() const;
    // What ends its lines on stderr: the Windows runtime writes that stream
    // in text mode, "\r\n" (standard output is binary, "\n").
    const char *err_newline() const;
};

// Starts p with args; opt's environment and time factor are extended by the
// row's own.
std::unique_ptr<Process> launch(const Program &p, const std::vector<std::string> &args,
                                SpawnOptions opt = {}, Keyboard keyboard = Keyboard::pipe);

// As launch, with p's command handed to /bin/sh's `script` as "$@"; the
// script must exec it ("exec \"$@\" >&-", "ulimit -n 12 && exec \"$@\""), so
// that the pid, the streams and the exit status stay the program's.
std::unique_ptr<Process> launch_in_shell(const Program &p, const std::string &script,
                                         const std::vector<std::string> &args,
                                         SpawnOptions opt = {});

// Shown by test messages as its name.
inline void PrintTo(const Program &p, std::ostream *os)
{
    *os << p.name;
}

const std::vector<Program> &programs();

// The rows for which keep(row) holds.
std::vector<Program> programs_where(bool (*keep)(const Program &));

// ---- Predicates on the columns, and on the host ---------------------------

// Whether p runs under Wine (the Windows build): what is the host's, not the
// program's (Wine's start-up time, its console, the processes that hold its
// sockets).
bool under_wine(const Program &p);

// Whether p as a client tries again after a failure, and so keeps a copy of
// its target's host and port (each cut to 79 characters).
bool reconnects(const Program &p);

// Whether p warns of a refused connect.
bool warns_refusals(const Program &p);

// Whether p reads its keyboard by polling (in the loop or on a timer), not
// by watching standard input with select().
bool polls_keyboard(const Program &p);

// Whether p's server reads its keyboard at all: only the loop that polls it
// itself does, in both modes (a line typed there is sent on the listening
// socket, and goes nowhere).
bool server_reads_keyboard(const Program &p);

// Whether p's main has a factory make its object (stages 5-8), which every
// end through exit(1) must delete.
bool made_by_factory(const Program &p);

// Whether p is the first or the last stage of its line in its build: where
// a test runs long, those stand for the stages between, which share the
// core's code for what it tests.
bool stands_for_its_line(const Program &p);

// Names test instances after their program ("chat-nix-0" -> "chat_nix_0",
// "chat-win-3.exe" -> "chat_win_3_exe").
struct ProgramName {
    template <class Info>
    std::string operator()(const Info &info) const
    {
        std::string s = info.param.name;
        for (char &ch : s)
            if (ch == '-' || ch == '.')
                ch = '_';
        return s;
    }
};

// s with every regular-expression operator escaped, so a text such as
// "void CONN::open(const char*)" can be matched literally.
std::string literal(const std::string &s);

} // namespace harness

#endif
