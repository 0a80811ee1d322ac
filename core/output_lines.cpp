// The lines of a relay's standard output and standard error: each is
// written whole or dropped and counted, never waited for; how a line is
// written without waiting is the system's part (output_posix.cpp,
// output_windows.cpp).
#include "output.h"
#include "output_parts.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#ifdef _WIN32
#define NOTICE_END "\r\n" // as the runtime writes standard error, in text mode
#else
#define NOTICE_END "\n"
#endif

struct sink sinks[2] = {{1, 0, {0}, 0, {0}, 0}, {2, 0, {0}, 0, {0}, 0}};

// The end of a line the stream took only in part, first: 0 while some of
// it is still waiting.
static int sink_flush(struct sink *s)
{
    if (s->nrest == 0)
        return 1;
    long w = sink_put(s, s->rest, s->nrest);
    if (w > 0) {
        s->nrest -= w;
        memmove(s->rest, s->rest + w, s->nrest);
    }
    return s->nrest == 0;
}

int sink_take(struct sink *s, const char *p, size_t n)
{
    if (!sink_flush(s))
        return 0;
    long w = sink_put(s, p, n);
    if (w <= 0)
        return 0;
    s->nrest = n - w;
    memcpy(s->rest, p + w, s->nrest);
    return 1;
}

// A line the stream takes, or one more dropped.  The first line after a
// loss is preceded by the count, on standard error as every warning.
int sink_line(struct sink *s, const char *p, size_t n)
{
    if (s->dropped > 0 && sink_flush(s) && sink_ready(s)) {
        char notice[NOTICEMAX];
        int len =
            snprintf(notice, sizeof notice, "WW %lu lines dropped: standard %s was full" NOTICE_END,
                     s->dropped, s->fd == 1 ? "output" : "error");
        if (sink_notice(s, notice, len))
            s->dropped = 0;
    }
    if (sink_take(s, p, n))
        return 1;
    s->dropped++;
    return 0;
}

void sink_bytes(struct sink *s, const char *buf, size_t size)
{
    int error = errno; // the caller may still report the errno it had
    for (size_t i = 0; i < size; i++) {
        s->line[s->nline++] = buf[i];
        if (buf[i] == '\n' || s->nline == sizeof s->line) {
            sink_line(s, s->line, s->nline);
            s->nline = 0;
        }
    }
    errno = error;
}
