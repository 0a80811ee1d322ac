// The lines of a relay's standard output and standard error: each is
// written whole or dropped and counted, never waited for; how a line is
// written without waiting is the system's part (output_posix.cpp,
// output_windows.cpp).
#include "output.h"
#include "output_parts.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

struct sink sinks[2] = {{1, "\n", 0, 0, 0, {0}, {0}, 0, {0}, 0},
                        {2, "\n", 0, 0, 0, {0}, {0}, 0, {0}, 0}};

static const char *sink_name(const struct sink *s)
{
    return s == out_sink ? "standard output" : "standard error";
}

// The end of a line the stream took only in part, first: 0 while some of
// it is still waiting, or when the stream is gone.
static int sink_flush(struct sink *s)
{
    if (s->nrest == 0)
        return 1;
    long w = sink_put(s, s->rest, s->nrest);
    if (w > 0) {
        s->nrest -= w;
        memmove(s->rest, s->rest + w, s->nrest);
    }
    return s->nrest == 0 && !s->gone;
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

// "WW N lines dropped: standard output was full", ended as s's lines end.
static int drop_notice(char *notice, size_t size, const struct sink *s, const char *newline)
{
    return snprintf(notice, size, "WW %lu lines dropped: %s was full%s", s->dropped, sink_name(s),
                    newline);
}

// A line the stream takes, or one more dropped for lack of room.  The first
// line after a loss is preceded by the count, on standard error as every
// warning.  A stream gone for good takes nothing and counts nothing.
int sink_line(struct sink *s, const char *p, size_t n)
{
    if (s->gone)
        return 0;
    if (s != err_sink && err_sink->gone)
        s->dropped = 0; // there is nowhere left to say it
    if (s->dropped > 0 && sink_flush(s) && sink_ready(s)) {
        char notice[NOTICEMAX];
        int len = drop_notice(notice, sizeof notice, s, err_sink->newline);
        if (sink_notice(s, notice, len))
            s->dropped = 0;
    }
    if (sink_take(s, p, n))
        return 1;
    if (!s->gone)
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
            sinks_say_gone();
        }
    }
    errno = error;
}

void sink_gone(struct sink *s, const char *reason)
{
    if (s->gone)
        return;
    s->gone = 1;
    s->nrest = 0;
    snprintf(s->reason, sizeof s->reason, "%s", reason);
}

// The lines dropped before the stream went, and that it went, on the
// other stream; said once, and not at all where that one is gone too.
static void sink_say_gone(struct sink *s, struct sink *other)
{
    s->gone_said = 1;
    if (other->gone)
        return;
    char line[NOTICEMAX + REASONMAX];
    if (s->dropped > 0)
        sink_line(other, line, drop_notice(line, sizeof line, s, other->newline));
    s->dropped = 0;
    int len = snprintf(line, sizeof line, "WW %s: %s: no more lines%s", sink_name(s), s->reason,
                       other->newline);
    sink_line(other, line, len);
}

void sinks_say_gone(void)
{
    for (int i = 0; i < 2; i++)
        if (sinks[i].gone && !sinks[i].gone_said)
            sink_say_gone(&sinks[i], &sinks[1 - i]);
}
