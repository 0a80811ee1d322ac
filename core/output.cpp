#include "output.h"

#ifdef _WIN32

// The Windows runtime's streams have no hook for their writes, and an
// inherited pipe or console cannot be made non-blocking for this process
// alone (a pipe's wait mode belongs to the handle's object, which the
// parent shares): the streams stay as they are and may wait
// (windows/README.md).
void output_never_blocks(void) {}

#else

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define LINEMAX 4096 // a longer line goes in pieces of this size
#define NOTICEMAX 80 // "WW N lines dropped: standard error was full"

// Where a standard stream's lines go, and what it could not take.
struct sink {
    int fd;                // 1 or 2
    unsigned long dropped; // lines lost since the last one written
    char line[LINEMAX];    // the line being put together
    size_t nline;
    char rest[LINEMAX]; // the end of a line the stream took only in part
    size_t nrest;
};

static struct sink sinks[2] = {{1, 0, {0}, 0, {0}, 0}, {2, 0, {0}, 0, {0}, 0}};
static struct sink *const err_sink = &sinks[1];

static int sink_ready(struct sink *s);
static long sink_put(struct sink *s, const char *p, size_t n);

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

// The line whole, or as much as the stream takes with the rest kept for
// later; 0 when none of it could be written, so that no line is cut short.
static int sink_take(struct sink *s, const char *p, size_t n)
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

// One line for s, or one more dropped.  The first line after a loss is
// preceded by the count, on standard error as every warning; 0 when the
// line itself was dropped.
static int sink_line(struct sink *s, const char *p, size_t n)
{
    if (s->dropped > 0 && sink_flush(s) && sink_ready(s)) {
        char notice[NOTICEMAX];
        int len = snprintf(notice, sizeof notice, "WW %lu lines dropped: standard %s was full\n",
                           s->dropped, s->fd == 1 ? "output" : "error");
        if (s == err_sink ? sink_take(s, notice, len) : sink_line(err_sink, notice, len))
            s->dropped = 0;
    }
    if (sink_take(s, p, n))
        return 1;
    s->dropped++;
    return 0;
}

// What the stream's buffer hands on, cut into lines.  Everything is taken,
// written or counted: the program never waits here.
static void sink_bytes(struct sink *s, const char *buf, size_t size)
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

// A pipe, a FIFO or a terminal is written through a description of our
// own, opened anew on the same object and non-blocking.  O_NONBLOCK belongs
// to the open file description, which descriptor 1 shares with the shell
// and every process started with the same output: set there, it would make
// their writes fail too.  A description of our own, put in the place of
// descriptor 1 or 2 of this process only, keeps the flag to us.  A regular
// file is not opened anew (the new description would write from offset 0,
// over what is there) and never waits; a socket gets MSG_DONTWAIT on each
// send; where the object cannot be opened again (no /proc), each line waits
// for a check that the stream has room.
enum sink_way { SINK_OWN, SINK_SOCKET, SINK_CHECKED };
static enum sink_way ways[2] = {SINK_CHECKED, SINK_CHECKED};

static enum sink_way sink_open(int fd)
{
    struct stat st;
    if (fstat(fd, &st) == -1)
        return SINK_CHECKED;
    if (S_ISSOCK(st.st_mode))
        return SINK_SOCKET;
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
        return SINK_CHECKED;
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (own == -1)
        return SINK_CHECKED;
    int rv = dup2(own, fd);
    close(own);
    return rv == fd ? SINK_OWN : SINK_CHECKED;
}

// Whether a write would not wait: the pipe has room, or has no reader left
// (then the write fails at once).
static int sink_ready(struct sink *s)
{
    struct pollfd pfd = {s->fd, POLLOUT, 0};
    return poll(&pfd, 1, 0) == 1;
}

static long sink_put(struct sink *s, const char *p, size_t n)
{
    switch (ways[s->fd - 1]) {
    case SINK_SOCKET:
        return send(s->fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    case SINK_CHECKED:
        if (!sink_ready(s))
            return -1;
        break;
    case SINK_OWN:
        break;
    }
    return write(s->fd, p, n);
}

static ssize_t cookie_write(void *cookie, const char *buf, size_t size)
{
    sink_bytes((struct sink *)cookie, buf, size);
    return size;
}

void output_never_blocks(void)
{
    static const cookie_io_functions_t io = {NULL, cookie_write, NULL, NULL};
    fflush(stdout);
    fflush(stderr);
    FILE *out = fopencookie(&sinks[0], "w", io);
    FILE *err = fopencookie(&sinks[1], "w", io);
    if (out == NULL || err == NULL)
        return; // the plain streams stay, which may wait
    ways[0] = sink_open(1);
    ways[1] = sink_open(2);
    // Line by line, and at once: a pipe still sees each line as it is made.
    setvbuf(out, NULL, _IOLBF, 0);
    setvbuf(err, NULL, _IOLBF, 0);
    stdout = out;
    stderr = err;
}

#endif
