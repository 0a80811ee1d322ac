// What a white-box test of a Windows-line program includes before the
// program's source, and how a failed check looks on this line.
//
// The Windows report names the file and the line of the check, not the
// function ("Assertion failed: fd < FDMAX, file windows/chat-win-4.cpp, line
// 331").  So that a test can still say which function's check failed, the
// expected line is looked up in the program's source: the first check with
// that text in the body of that function.  Define PROGRAM_FILE, the source
// as reports name it, before including this.
//
// Everything a Windows test includes must be read before the program: its
// winsock_layer.h turns the Winsock names (socket, connect, accept, send,
// fd_set, ...) into macros for the layer's own, so a system header read
// after it would not compile, and neither would a call of the harness's
// Peer::connect or Listener::accept (whitebox_support.h gives them other
// names).
#ifndef CHAT_TESTS_WINDOWS_LINE_H
#define CHAT_TESTS_WINDOWS_LINE_H

#include <cctype>
#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <signal.h>
#include <sstream>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net.h"
#include "ports.h"
#include "whitebox_support.h"

#ifndef PROGRAM_FILE
#error "define PROGRAM_FILE, the program's source as its check reports name it"
#endif

namespace winline
{

using whitebox::ChildResult;

// The source tree this test was built from, as the CMakeCache.txt of the
// build tree that holds the test executable names it.
inline std::string source_dir()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string dir(exe, n);
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    while (dir.size() > 1) {
        dir = dir.substr(0, dir.rfind('/'));
        std::ifstream cache(dir + "/CMakeCache.txt");
        for (std::string line; std::getline(cache, line);)
            if (line.compare(0, key.size(), key) == 0)
                return line.substr(key.size());
    }
    return "";
}

// The program's source, line 1 first.
inline const std::vector<std::string> &program_lines()
{
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> v;
        std::ifstream in(source_dir() + "/" PROGRAM_FILE);
        for (std::string line; std::getline(in, line);)
            v.push_back(line);
        return v;
    }();
    return lines;
}

// The name a function is defined under, from its name as a diagnostic line
// gives it: "virtual void CLIENT::handle(SOCKET)" -> "CLIENT::handle".
inline std::string defined_name(const std::string &function)
{
    std::string head = function.substr(0, function.find('('));
    size_t start = head.find_last_of(" *&");
    return start == std::string::npos ? head : head.substr(start + 1);
}

// The line of the first `macro(text)` in the body of `function`'s
// definition, or 0 with the reason in *why.  A definition starts in the
// first column and does not end in ";" (a prototype does); its body ends at
// the first "}" in the first column.
inline int check_line(const std::string &function, const std::string &macro,
                      const std::string &text, std::string *why)
{
    const std::vector<std::string> &lines = program_lines();
    if (lines.empty()) {
        *why = "cannot read " + source_dir() + "/" PROGRAM_FILE;
        return 0;
    }
    const std::string name = defined_name(function);
    size_t at = 0;
    for (; at < lines.size(); at++) {
        const std::string &l = lines[at];
        size_t pos = l.find(name + "(");
        if (!l.empty() && isalpha((unsigned char)l[0]) && l.back() != ';' &&
            pos != std::string::npos && (pos == 0 || l[pos - 1] == ' ' || l[pos - 1] == '*'))
            break;
    }
    if (at == lines.size()) {
        *why = "no definition of " + name + " in " PROGRAM_FILE;
        return 0;
    }
    const std::string check = macro + "(" + text + ")";
    for (size_t i = at + 1; i < lines.size() && lines[i] != "}"; i++)
        if (lines[i].find(check) != std::string::npos)
            return int(i + 1);
    *why = "no " + check + " in the body of " + name + " in " PROGRAM_FILE;
    return 0;
}

// The report of `macro(text)` in `function`, as this line's runtime words it.
inline std::string report(const std::string &function, const std::string &macro,
                          const std::string &text)
{
    std::string why;
    int line = check_line(function, macro, text, &why);
    EXPECT_NE(line, 0) << why;
    return "Assertion failed: " + text + ", file " PROGRAM_FILE ", line " + std::to_string(line) +
           "\n";
}

inline bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The child aborted on the CHECK in `function` that quotes `text`.
inline void expect_check_abort(const ChildResult &r, const std::string &function,
                               const std::string &text)
{
    EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe() << "\n" << r.err;
    std::string tail = report(function, "CHECK", text);
    EXPECT_TRUE(ends_with(r.err, tail)) << "stderr: " << r.err << "expected to end with: " << tail;
}

// The child ended in order, with status 1, on the CHECK_EXIT in `function`
// that quotes `text`.
inline void expect_check_exit(const ChildResult &r, const std::string &function,
                              const std::string &text)
{
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status.describe() << "\n" << r.err;
    std::string tail = report(function, "CHECK_EXIT", text);
    EXPECT_TRUE(ends_with(r.err, tail)) << "stderr: " << r.err << "expected to end with: " << tail;
}

} // namespace winline

#endif
