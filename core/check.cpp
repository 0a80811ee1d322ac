#include "check.h"

#include <stdio.h>
#include <stdlib.h>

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
    fflush(stderr);
}

void check_abort(enum check_form form, const char *text, const char *file, int line,
                 const char *function)
{
    check_report(form, text, file, line, function);
    abort();
}

void check_exit(enum check_form form, const char *text, const char *file, int line,
                const char *function)
{
    check_report(form, text, file, line, function);
    exit(1);
}
