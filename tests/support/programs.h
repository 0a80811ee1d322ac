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

struct Program {
    const char *name; // the executable's file name
    Line line;
    int stage;
    const Texts *texts;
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
