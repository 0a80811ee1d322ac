#include "output.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#define LINEMAX 4096 // a longer line goes in pieces of this size
#define NOTICEMAX 80 // "WW N lines dropped: standard error was full"

#ifdef _WIN32
#define NOTICE_END "\r\n" // as the runtime writes standard error, in text mode
#else
#define NOTICE_END "\n"
#endif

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
static int sink_notice(struct sink *s, const char *notice, size_t len);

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

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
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

// The count goes where every warning goes, before the line it precedes.
static int sink_notice(struct sink *s, const char *notice, size_t len)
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
    FILE *out = fopencookie(&sinks[0], "w", io);
    FILE *err = fopencookie(&sinks[1], "w", io);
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

#else

#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <windows.h>

#define QUEUEMAX 65536  // bytes of lines waiting to be written, as a pipe holds
#define DRAIN_WAIT 1000 // ms an exit waits for the last lines to be written

// On Windows a pipe or console handle a program inherits cannot be made
// non-blocking for that program alone (a pipe's wait mode belongs to the
// pipe end the parent shares), and the runtime's streams have no hook for
// their writes.  So descriptors 1 and 2 are given pipes of our own: a
// thread per stream reads them at once and cuts the lines, which go to a
// queue as long as it has room and are dropped and counted when it has
// none; a second thread per stream writes the queue to the original
// output and may wait there as long as nobody reads it.  The program's own
// thread never waits for more than the lock.
struct queue {
    HANDLE in;  // our pipe, read by the collecting thread
    HANDLE out; // the stream the program was started with
    char buf[QUEUEMAX];
    size_t head, len;
    int closed;             // the program is ending: nothing more comes
    char notice[NOTICEMAX]; // for standard error, before what the queue holds
    size_t nnotice;
    CONDITION_VARIABLE more;
    HANDLE threads[2];
};

static struct queue queues[2];
static CRITICAL_SECTION lock; // the sinks and the queues, shared by the threads

// Room again once everything before has been written, so that the count
// is written after the lines it follows.
static int sink_ready(struct sink *s)
{
    return queues[s->fd - 1].len == 0;
}

// All of the line into the queue, or none.
static long sink_put(struct sink *s, const char *p, size_t n)
{
    struct queue *q = &queues[s->fd - 1];
    if (QUEUEMAX - q->len < n)
        return -1;
    size_t tail = (q->head + q->len) % QUEUEMAX;
    size_t first = n < QUEUEMAX - tail ? n : QUEUEMAX - tail;
    memcpy(q->buf + tail, p, first);
    memcpy(q->buf, p + first, n - first);
    q->len += n;
    WakeConditionVariable(&q->more);
    return (long)n;
}

// The count of standard output's lost lines is written to standard error
// by standard output's own writer, just before the line it precedes: two
// writers, one per stream, would put them in either order.
static int sink_notice(struct sink *s, const char *notice, size_t len)
{
    if (s == err_sink)
        return sink_take(s, notice, len);
    struct queue *q = &queues[0];
    memcpy(q->notice, notice, len);
    q->nnotice = len;
    return 1;
}

// Everything of buf, unless nobody will ever read it.
static void write_all(HANDLE out, const char *buf, size_t n)
{
    DWORD w;
    for (size_t done = 0; done < n; done += w)
        if (!WriteFile(out, buf + done, (DWORD)(n - done), &w, NULL) || w == 0)
            return;
}

static DWORD WINAPI collect(void *arg)
{
    int i = (int)(INT_PTR)arg;
    char buf[LINEMAX];
    DWORD n;
    while (ReadFile(queues[i].in, buf, sizeof buf, &n, NULL) && n > 0) {
        EnterCriticalSection(&lock);
        sink_bytes(&sinks[i], buf, n);
        LeaveCriticalSection(&lock);
    }
    EnterCriticalSection(&lock);
    if (sinks[i].nline > 0)
        sink_line(&sinks[i], sinks[i].line, sinks[i].nline);
    queues[i].closed = 1;
    WakeConditionVariable(&queues[i].more);
    LeaveCriticalSection(&lock);
    return 0;
}

static DWORD WINAPI deliver(void *arg)
{
    struct queue *q = &queues[(INT_PTR)arg];
    char buf[LINEMAX];
    // Under Wine a handle's first use opens a Unix descriptor that stays:
    // taken here, at start, not with a warning in the middle of the run.
    // Elsewhere it waits, at most, until what is there has been read.
    FlushFileBuffers(q->out);
    EnterCriticalSection(&lock);
    for (;;) {
        while (q->len == 0 && !q->closed)
            SleepConditionVariableCS(&q->more, &lock, INFINITE);
        if (q->len == 0)
            break;
        size_t n = q->len < sizeof buf ? q->len : sizeof buf;
        if (n > QUEUEMAX - q->head)
            n = QUEUEMAX - q->head;
        memcpy(buf, q->buf + q->head, n);
        q->head = (q->head + n) % QUEUEMAX;
        q->len -= n;
        char notice[NOTICEMAX];
        size_t nnotice = q->nnotice;
        memcpy(notice, q->notice, nnotice);
        q->nnotice = 0;
        LeaveCriticalSection(&lock);
        write_all(queues[1].out, notice, nnotice);
        write_all(q->out, buf, n);
        EnterCriticalSection(&lock);
    }
    LeaveCriticalSection(&lock);
    return 0;
}

// At exit the last lines (a failed check's report) still go, unless the
// output is stuck: then the exit waits for it a second, no longer.
static void output_drain(void)
{
    fflush(stdout);
    fflush(stderr);
    _close(1);
    _close(2);
    HANDLE all[4];
    DWORD n = 0;
    for (int i = 0; i < 2; i++)
        for (int t = 0; t < 2; t++)
            if (queues[i].threads[t] != NULL)
                all[n++] = queues[i].threads[t];
    if (n > 0)
        WaitForMultipleObjects(n, all, TRUE, DRAIN_WAIT);
}

// Descriptor fd writes into a pipe of our own from now on, in the mode
// (text or binary) it had; the original goes to the queue's writer.
static int queue_open(struct queue *q, int fd)
{
    int saved = _dup(fd);
    HANDLE rd, wr;
    if (saved == -1 || !CreatePipe(&rd, &wr, NULL, 0))
        return 0;
    int mode = _setmode(fd, _O_BINARY);
    _setmode(fd, mode);
    int ours = _open_osfhandle((intptr_t)wr, mode);
    if (ours == -1 || _dup2(ours, fd) == -1)
        return 0;
    _close(ours);
    q->in = rd;
    q->out = (HANDLE)_get_osfhandle(saved);
    InitializeConditionVariable(&q->more);
    return 1;
}

void output_never_blocks(void)
{
    fflush(stdout);
    fflush(stderr);
    InitializeCriticalSection(&lock);
    atexit(output_drain);
    for (int i = 0; i < 2; i++) {
        if (!queue_open(&queues[i], i + 1))
            return; // the stream stays as it was, and may wait
        queues[i].threads[0] = CreateThread(NULL, 0, collect, (void *)(INT_PTR)i, 0, NULL);
        queues[i].threads[1] = CreateThread(NULL, 0, deliver, (void *)(INT_PTR)i, 0, NULL);
    }
}

#endif
