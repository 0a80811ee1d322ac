// A relay's lines written on Windows, where nothing the program inherits
// can be written without waiting.  A pipe or console handle cannot be made
// non-blocking for one program alone (a pipe's wait mode belongs to the
// pipe end the parent and every sibling share; a write has no per-call
// flag), and the runtime's streams have no hook for their writes.  So
// descriptors 1 and 2 are given pipes of our own, and each stream has two
// threads:
//
//   collect  reads our pipe at once, always, and cuts what comes into
//            lines; a line joins the stream's queue (a ring of 64 KiB, as a
//            pipe holds) while it has room, and is dropped and counted when
//            it has none;
//   deliver  writes the queue to the stream the program was started with,
//            and may wait there as long as nobody reads it.
//
// One thread per stream cannot serve: while it waits in a write nobody
// reads our pipe, which fills, and the program waits in its next printf.
// The program's own thread never waits for more than the lock, which guards
// the lines, the queues and the counts of all four threads.
//
// Ordering: a stream has room again only once its queue has been written
// out, so that a count comes after the lines it follows.  The count of
// standard output's lost lines is not queued on standard error: it is
// parked with standard output's queue, and its writer puts it on standard
// error just before the line it precedes, which two writers, one per
// stream, would put in either order.  A write that fails means the stream
// is gone for good (a blocking write has no other way to fail): its queue
// is emptied, and the other stream's queue takes the warning, in the words
// of the system's message for the error.
#include "output.h"
#include "output_parts.h"

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define QUEUEMAX 65536  // bytes of lines waiting to be written, as a pipe holds
#define DRAIN_WAIT 1000 // ms an exit waits for the last lines to be written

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

int sink_ready(struct sink *s)
{
    return queues[s->fd - 1].len == 0;
}

// All of the line into the queue, or none.
long sink_put(struct sink *s, const char *p, size_t n)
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

// Standard output's count is parked for its own writer.
int sink_notice(struct sink *s, const char *notice, size_t len)
{
    if (s == err_sink)
        return sink_take(s, notice, len);
    struct queue *q = &queues[0];
    memcpy(q->notice, notice, len);
    q->nnotice = len;
    return 1;
}

// Everything of buf, or the error that says nobody will ever read it.
static DWORD write_all(HANDLE out, const char *buf, size_t n)
{
    DWORD w;
    for (size_t done = 0; done < n; done += w) {
        if (!WriteFile(out, buf + done, (DWORD)(n - done), &w, NULL))
            return GetLastError();
        if (w == 0)
            return ERROR_WRITE_FAULT;
    }
    return 0;
}

// The system's message for error, without its full stop and line end.
static void error_text(DWORD error, char *text, size_t size)
{
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                             error, 0, text, (DWORD)size, NULL);
    while (n > 0 && strchr("\r\n .", text[n - 1]) != NULL)
        n--;
    if (n == 0)
        snprintf(text, size, "error %lu", (unsigned long)error);
    else
        text[n] = '\0';
}

// Stream i failed a write: nothing of it is written again.  Standard
// output's parked count goes on standard error with the warning.  Called
// with the lock held.
static void stream_gone(int i, DWORD error)
{
    struct queue *q = &queues[i];
    char reason[REASONMAX];
    error_text(error, reason, sizeof reason);
    if (i == 0 && q->nnotice > 0)
        sink_line(err_sink, q->notice, q->nnotice);
    q->nnotice = 0;
    q->len = 0;
    sink_gone(&sinks[i], reason);
    sinks_say_gone();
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
    int i = (int)(INT_PTR)arg;
    struct queue *q = &queues[i];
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
        size_t nnotice = err_sink->gone ? 0 : q->nnotice;
        memcpy(notice, q->notice, nnotice);
        q->nnotice = 0;
        LeaveCriticalSection(&lock);
        DWORD notice_error = nnotice > 0 ? write_all(queues[1].out, notice, nnotice) : 0;
        DWORD error = write_all(q->out, buf, n);
        EnterCriticalSection(&lock);
        if (notice_error != 0)
            stream_gone(1, notice_error);
        if (error != 0)
            stream_gone(i, error);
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
    // What passes our pipe in text mode has its line ends made already;
    // our own lines, added after, make theirs alike.
    sinks[fd - 1].newline = mode == _O_BINARY ? "\n" : "\r\n";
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
