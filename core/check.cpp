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

// What the resolver makes of a port text: digits after blanks and a sign
// are a number, and so is the empty text (port 0); anything else it looks up
// as a service name.  A number outside 0-65535 it would take modulo 65536,
// another port (and some negative ones modulo 2^32: -4294967295 is port 1).
enum port_kind { PORT_SERVICE, PORT_ZERO, PORT_NUMBER, PORT_OUT_OF_RANGE };

static enum port_kind port_kind(const char *port)
{
    if (*port == '\0')
        return PORT_ZERO;
    while (isspace((unsigned char)*port))
        port++;
    int negative = *port == '-';
    if (*port == '+' || *port == '-')
        port++;
    if (*port == '\0')
        return PORT_SERVICE;
    unsigned long value = 0;
    for (; *port != '\0'; port++) {
        if (!isdigit((unsigned char)*port))
            return PORT_SERVICE;
        if (value <= 65535)
            value = value * 10 + (*port - '0');
    }
    if (value == 0)
        return PORT_ZERO;
    return negative || value > 65535 ? PORT_OUT_OF_RANGE : PORT_NUMBER;
}

static void refuse_port(const char *port, const char *function)
{
    fprintf(stderr, "EE %s: port out of range %s\n", function, port);
    exit(1);
}

void check_port(const char *port, const char *function)
{
    if (port != NULL && port_kind(port) == PORT_OUT_OF_RANGE)
        refuse_port(port, function);
}

void check_server_port(const char *port, const char *function)
{
    if (port == NULL)
        return;
    enum port_kind kind = port_kind(port);
    if (kind == PORT_OUT_OF_RANGE || kind == PORT_ZERO)
        refuse_port(port, function);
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
