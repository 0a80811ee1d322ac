// The program's own source, PROGRAM_SOURCE ("chat-nix-4.cpp", found on the
// include path the build gives), compiled into a white-box test.  Include
// it after every other header the test reads before the program: the words
// renamed here must reach the program alone (object_headers.h; on the
// Windows line windows_line.h says why that order matters there too).
//
// Its main is renamed, so that the test executable's main is GoogleTest's.
// The monotonic clock it reads, where its timers read one, is the settable
// one of test_clock.h.  The object stages (4-8) keep their tables and their
// objects' sockets, sets and flags private or protected, and no accessor
// reaches all of them without changing the programs; the cases set and read
// them as the programs' own members do, so the classes are opened to the
// test here, for the program's source alone.  On the Windows line each
// check notes its function first (windows_line.h).
#ifndef CHAT_TESTS_PROGRAM_SOURCE_H
#define CHAT_TESTS_PROGRAM_SOURCE_H

#ifndef PROGRAM_SOURCE
#error "define PROGRAM_SOURCE, the program's source file, before including program_source.h"
#endif

#include "test_clock.h"

#define main program_main
#if STAGE >= 4
#define private public
#define protected public
#endif
#ifdef CHAT_WINDOWS_LINE
#define check_abort winline::noted_check_abort
#define check_exit winline::noted_check_exit
#endif

#include PROGRAM_SOURCE

#undef check_exit
#undef check_abort
#undef protected
#undef private
#undef main
#undef clock_gettime

#endif
