// What a white-box test of a Windows-line program includes before the
// program's source, and how a failed check looks on this line.
//
// The Windows report names the file and the line of the check, not the
// function ("Assertion failed: fd < FDMAX, file windows/chat-win-4.cpp, line
// 331").  So that a test can still say which function's check failed, the
// program's checks are compiled here to note the function first: a failed
// CHECK or CHECK_EXIT writes "whitebox: check in F, line N" to standard
// error, then reports and ends as the program's own does.  The build defines
// PROGRAM_FILE, the source as reports name it.
//
// Everything a Windows test includes must be read before the program: its
// winsock_layer.h turns the Winsock names (socket, connect, accept, send,
// fd_set, ...) into macros for the layer's own, so a system header read
// after it would not compile, and neither would a call of the harness's
// Peer::connect or Listener::accept (whitebox_support.h gives them other
// names).
#ifndef CHAT_TESTS_WINDOWS_LINE_H
#define CHAT_TESTS_WINDOWS_LINE_H

#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <stdio.h>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net.h"
#include "ports.h"
#include "whitebox_support.h"

// The program reports functions by their signatures (check.h).
#ifndef CHECK_SIGNATURE
#define CHECK_SIGNATURE
#endif
#include "check.h"

#ifndef PROGRAM_FILE
#error "PROGRAM_FILE, the program's source as its check reports name it, comes from the build"
#endif

namespace winline
{

using whitebox::ChildResult;

// The check the program's CHECK and CHECK_EXIT call (program_source.h puts
// these in place of check_abort and check_exit): the function first, on a
// line of its own, then the program's own report and end.
[[noreturn]] inline void noted_check_abort(check_form form, const char *text, const char *file,
                                           int line, const char *function)
{
    fprintf(stderr, "whitebox: check in %s, line %d\n", function, line);
    check_abort(form, text, file, line, function);
}

[[noreturn]] inline void noted_check_exit(check_form form, const char *text, const char *file,
                                          int line, const char *function)
{
    fprintf(stderr, "whitebox: check in %s, line %d\n", function, line);
    check_exit(form, text, file, line, function);
}

inline bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// What standard error ends with after a failed check of `text` in
// `function`: the note of the function and the line, then the report of
// that line, as this line's runtime words it.  The line is the one the
// report gives, so a check of that text in another function fails.
inline std::string check_tail(const std::string &err, const std::string &function,
                              const std::string &text)
{
    const std::string report = "Assertion failed: " + text + ", file " PROGRAM_FILE ", line ";
    size_t at = err.rfind(report);
    std::string line = at == std::string::npos ? "?" : err.substr(at + report.size());
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return "whitebox: check in " + function + ", line " + line + "\n" + report + line + "\n";
}

// The child aborted on the CHECK in `function` that quotes `text`.
inline void expect_check_abort(const ChildResult &r, const std::string &function,
                               const std::string &text)
{
    EXPECT_EQ(r.status.signal, SIGABRT) << r.status.describe() << "\n" << r.err;
    std::string tail = check_tail(r.err, function, text);
    EXPECT_TRUE(ends_with(r.err, tail)) << "stderr: " << r.err << "expected to end with: " << tail;
}

// The child ended in order, with status 1, on the CHECK_EXIT in `function`
// that quotes `text`.
inline void expect_check_exit(const ChildResult &r, const std::string &function,
                              const std::string &text)
{
    EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status.describe() << "\n" << r.err;
    std::string tail = check_tail(r.err, function, text);
    EXPECT_TRUE(ends_with(r.err, tail)) << "stderr: " << r.err << "expected to end with: " << tail;
}

} // namespace winline

#endif
