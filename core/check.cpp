/*
 * Writes a message to standard error for a failed assertion or an unusable argument and ends the
 * process, while the two argument checks return silently on acceptable or null text.
 */
#include "check.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
static const char *program_name(void)
{
    return "";
}
#else
#include <errno.h>
static const char *program_name(void)
{
    return program_invocation_short_name;
}
#endif

void check_report(enum check_form form, const char *text, const char *file, int line,
                  const char *function)
{
    if (form == CHECK_FORM_WINDOWS)
        fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", text, file, line);
    else
        fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_name(), file, line,
                function, text);
    // abort() need not flush streams, so the message is pushed out before either caller ends the
    // process.
    fflush(stderr);
}

void check_abort(enum check_form form, const char *text, const char *file, int line,
                 const char *function)
{
    check_report(form, text, file, line, function);
    abort();
}

// Unlike abort(), exit() runs atexit handlers and static destructors and gives status 1.
void check_exit(enum check_form form, const char *text, const char *file, int line,
                const char *function)
{
    check_report(form, text, file, line, function);
    exit(1);
}

// The resolver reads a port as a number when it is digits, after blanks and
// a plus sign; anything else it looks up as a service name.
static int port_wraps(const char *port)
{
    while (isspace((unsigned char)*port))
        port++;
    if (*port == '+')
        port++;
    if (*port == '\0')
        return 0;
    unsigned long value = 0;
    for (; *port != '\0'; port++) {
        if (!isdigit((unsigned char)*port))
            return 0;
        // Adding stops once the value passes 65535, so a long digit string cannot overflow and
        // wrap back into range. Later characters are still tested: "65536" is refused, "65536x"
        // counts as a name.
        if (value <= 65535)
            value = value * 10 + (*port - '0');
    }
    return value > 65535;
}

void check_port(const char *port, const char *function)
{
    if (port == NULL || !port_wraps(port))
        return;
    fprintf(stderr, "EE %s: port out of range %s\n", function, port);
    exit(1);
}

void check_fits(const char *what, const char *text, size_t size, const char *function)
{
    // Equal length fails too, since the terminating null needs a place: size 16 admits 15
    // characters.
    if (text == NULL || strlen(text) < size)
        return;
    fprintf(stderr, "EE %s: %s longer than %d characters\n", function, what, (int)size - 1);
    exit(1);
}
