// A relay's lines written on Linux: through a file description of our own,
// non-blocking, so that a stream that cannot take a line at once costs the
// line, not a wait.
#include "output.h"
#include "output_parts.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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
int sink_ready(struct sink *s)
{
    struct pollfd pfd = {s->fd, POLLOUT, 0};
    return poll(&pfd, 1, 0) == 1;
}

static long sink_write(struct sink *s, const char *p, size_t n)
{
    switch (ways[s->fd - 1]) {
    case SINK_SOCKET:
        return send(s->fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    case SINK_CHECKED:
        if (!sink_ready(s)) {
            errno = EAGAIN;
            return -1;
        }
        break;
    case SINK_OWN:
        break;
    }
    return write(s->fd, p, n);
}

// A write that does not wait fails for lack of room alone, or because the
// stream will never take anything again (EPIPE: its reader has ended;
// ENOSPC: the disk is full; EBADF, EIO: it is closed, its terminal hung up).
long sink_put(struct sink *s, const char *p, size_t n)
{
    long w = sink_write(s, p, n);
    if (w == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        sink_gone(s, strerror(errno));
    return w;
}

// The count goes where every warning goes, before the line it precedes.
int sink_notice(struct sink *s, const char *notice, size_t len)
{
    return s == err_sink ? sink_take(s, notice, len) : sink_line(err_sink, notice, len);
}

static ssize_t cookie_write(void *cookie, const char *buf, size_t size)
{
    sink_bytes((struct sink *)cookie, buf, size);
    return size;
}

static FILE *plain_out, *plain_err; // the streams the program started with

// At exit the plain streams come back, and ours go with what they hold.
static void output_close(void)
{
    FILE *out = stdout, *err = stderr;
    fflush(out);
    fflush(err);
    stdout = plain_out;
    stderr = plain_err;
    fclose(out);
    fclose(err);
}

void output_never_blocks(void)
{
    static const cookie_io_functions_t io = {NULL, cookie_write, NULL, NULL};
    fflush(stdout);
    fflush(stderr);
    FILE *out = fopencookie(out_sink, "w", io);
    FILE *err = fopencookie(err_sink, "w", io);
    if (out == NULL || err == NULL)
        return; // the plain streams stay, which may wait
    ways[0] = sink_open(1);
    ways[1] = sink_open(2);
    // Line by line, and at once: a pipe still sees each line as it is made.
    setvbuf(out, NULL, _IOLBF, 0);
    setvbuf(err, NULL, _IOLBF, 0);
    plain_out = stdout;
    plain_err = stderr;
    stdout = out;
    stderr = err;
    atexit(output_close);
}
