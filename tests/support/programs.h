// The table of programs under test.  A behaviour shared by several programs
// is one test body run over the rows that have it; a new program adds a row.
#ifndef CHAT_TESTS_PROGRAMS_H
#define CHAT_TESTS_PROGRAMS_H

#include <ostream>
#include <string>
#include <vector>

namespace harness
{

enum class Line { native, console_port, windows };

// The texts a program's output names itself by: the functions its lines and
// check reports come from, and the check texts that differ between stages.
struct Texts {
    const char *main;
    const char *server_open;
    const char *server_handle;
    const char *client_open;
    const char *client_attempt; // prints the connect-try line
    const char *client_connect; // completes a pending connect (Linux lines)
    const char *client_handle;
    const char *client_read; // copies between the terminal and the socket
    const char *keyboard;    // polls the keyboard (lines without select on stdin)
    const char *server_port_check;
    const char *client_port_check;
    const char *bind_check;
};

extern const Texts procedural_stage0;
extern const Texts procedural;
extern const Texts procedural_callbacks;
extern const Texts members;
extern const Texts classes;
extern const Texts chat_subclasses;
extern const Texts registered_callbacks;
extern const Texts polled_stage0;
extern const Texts polled;
extern const Texts polled_callbacks;

struct Program {
    const char *name;
    Line line;
    int stage;
    const Texts *texts;

    std::string path() const; // the built executable
};

// Shown by test messages as its name.
inline void PrintTo(const Program &p, std::ostream *os)
{
    *os << p.name;
}

const std::vector<Program> &programs();

// The rows for which keep(row) holds.
std::vector<Program> programs_where(bool (*keep)(const Program &));

// Names test instances after their program ("chat-nix-0" -> "chat_nix_0").
struct ProgramName {
    template <class Info>
    std::string operator()(const Info &info) const
    {
        std::string s = info.param.name;
        for (char &ch : s)
            if (ch == '-')
                ch = '_';
        return s;
    }
};

// s with every regular-expression operator escaped, so a text such as
// "void CONN::open(const char*)" can be matched literally.
std::string literal(const std::string &s);

} // namespace harness

#endif
