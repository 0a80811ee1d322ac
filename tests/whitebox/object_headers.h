// Everything an object stage's white-box test includes before the program's
// source.  program_source.h opens the classes' private and protected members
// to the test, so every system, library and support header must already have
// been read, unchanged, by then: the include guards keep the program from
// reading them again under that definition.
#ifndef CHAT_TESTS_OBJECT_HEADERS_H
#define CHAT_TESTS_OBJECT_HEADERS_H

// What the programs include.  The Windows line takes basename from its
// socket layer, which libgen.h's macro of that name would hide.
#include <errno.h>
#ifndef CHAT_WINDOWS_LINE
#include <libgen.h>
#endif
#include <memory>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
// Not check.h: the program defines CHECK_SIGNATURE before it includes it
// (windows_line.h, which needs check.h first, defines it the same way).
#include <stddef.h> // for strcpy_s.h

// What the tests use.
#include <climits>
#include <fcntl.h>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net.h"
#include "ports.h"
#include "texts.h"
#include "virtual_table.h"
#include "whitebox_support.h"

// Last: from here on the program's clock_gettime is the settable one.
#include "test_clock.h"

#endif
