// Checks: conditions a program tests and does not survive.
//
// CHECK guards the program's own logic (an index or descriptor out of range,
// a null callback, a full table): no input can fail it, so a failure reports
// and aborts, like the C library's assert.
//
// CHECK_EXIT guards what the world outside can break (a missing argument, a
// busy port, a refused connection, the end of the keyboard): it gives the
// same report and then exits with status 1.  A user's typo must never leave
// a core dump behind.
//
// Both stay active in every build (NDEBUG removes assert, not these), and the
// report quotes the condition exactly as written in the source.
#ifndef CHAT_CORE_CHECK_H
#define CHAT_CORE_CHECK_H

#include <stddef.h>

// Stages 0-3 name a function by its bare name, stages 4-8 by its full
// signature; a program of the later kind defines CHECK_SIGNATURE before it
// includes this file.
#ifdef CHECK_SIGNATURE
#define CHECK_FUNCTION __PRETTY_FUNCTION__
#else
#define CHECK_FUNCTION __func__
#endif

// The report takes the form of the platform's own assert: Linux programs
// "prog: file:line: function: Assertion `text' failed.", the Windows line
// "Assertion failed: text, file F, line N".
enum check_form { CHECK_FORM_LINUX, CHECK_FORM_WINDOWS };

#if defined(_WIN32) || defined(CHAT_WINDOWS_LINE)
#define CHECK_FORM CHECK_FORM_WINDOWS
#else
#define CHECK_FORM CHECK_FORM_LINUX
#endif

void check_report(enum check_form form, const char *text, const char *file, int line,
                  const char *function);
[[noreturn]] void check_abort(enum check_form form, const char *text, const char *file, int line,
                              const char *function);
[[noreturn]] void check_exit(enum check_form form, const char *text, const char *file, int line,
                             const char *function);

#define CHECK(cond)                                                                                \
    ((cond) ? (void)0 : check_abort(CHECK_FORM, #cond, __FILE__, __LINE__, CHECK_FUNCTION))

#define CHECK_EXIT(cond)                                                                           \
    ((cond) ? (void)0 : check_exit(CHECK_FORM, #cond, __FILE__, __LINE__, CHECK_FUNCTION))

// Command-line texts refused at start with an "EE" line naming the function
// that took them, and status 1.  A numeric port outside 0-65535 ("EE f: port
// out of range P"): the resolver would take it modulo 65536, another port.
// A server's port 0 too, written "0", "-0" or empty, in the same words: the
// system would choose a port that nobody is told of.  (A client's port 0 is
// the resolver's and the system's to refuse.)
// A text longer than the field it is kept in, of size bytes with the
// terminator ("EE f: hostname longer than 79 characters"): a bounded copy
// would cut it short or, on Windows, leave it empty, which means the local
// host or port 0.
void check_port(const char *port, const char *function);
void check_server_port(const char *port, const char *function);
void check_fits(const char *what, const char *text, size_t size, const char *function);

#define CHECK_PORT(port) check_port(port, CHECK_FUNCTION)
#define CHECK_SERVER_PORT(port) check_server_port(port, CHECK_FUNCTION)
#define CHECK_FITS(what, text, size) check_fits(what, text, size, CHECK_FUNCTION)

#endif
