// What the files of the relay's output share; no program reads this.
//
//   output_lines.cpp    the lines of each stream: cut, written whole, or
//                       dropped and counted; a stream gone for good
//   output_posix.cpp    how a line is written without waiting, on Linux
//   output_windows.cpp  the same on Windows, through pipes and threads
//
// A build links the lines and one of the two ways to write them.
#ifndef CHAT_CORE_OUTPUT_PARTS_H
#define CHAT_CORE_OUTPUT_PARTS_H

#include <stddef.h>

#define LINEMAX 4096 // a longer line goes in pieces of this size
#define NOTICEMAX 80 // "WW N lines dropped: standard error was full"
#define REASONMAX 80 // the system's text for why a stream is gone

// Where a standard stream's lines go, and what it could not take.
struct sink {
    int fd;                // 1 or 2
    const char *newline;   // what ends a line of our own on this stream
    unsigned long dropped; // lines lost for lack of room since the last one written
    // Nonzero once the stream will never take a line again (its reader has
    // ended, the disk is full): its lines are no longer written nor counted.
    int gone;
    int gone_said;          // the other stream has been told, or cannot be
    char reason[REASONMAX]; // why it is gone, in the system's words
    char line[LINEMAX];     // the line being put together
    size_t nline;
    char rest[LINEMAX]; // the end of a line the stream took only in part
    size_t nrest;
};

extern struct sink sinks[2]; // standard output, standard error
#define out_sink (&sinks[0])
#define err_sink (&sinks[1])

// What the stream's buffer hands on, cut into lines.  Everything is taken,
// written or counted: the program never waits here.
void sink_bytes(struct sink *s, const char *buf, size_t size);

// One line for s; 0 when it was dropped.
int sink_line(struct sink *s, const char *p, size_t n);

// The line whole, or as much as the stream takes with the rest kept for
// later; 0 when none of it could be written.
int sink_take(struct sink *s, const char *p, size_t n);

// The stream will never take a line again, for `reason`: from now on its
// lines go nowhere, and the other stream is told once, at the next line.
void sink_gone(struct sink *s, const char *reason);

// The news of a stream gone, for the other one: "WW standard output:
// Broken pipe: no more lines".  Once, and only where it can be written.
void sinks_say_gone(void);

// ---- What each way of writing gives -----------------------------------

// Whether the stream would take a line now without waiting.
int sink_ready(struct sink *s);

// As much of p as the stream takes now: a count, or -1 when it takes
// nothing (no room, or gone: then the way has called sink_gone).
long sink_put(struct sink *s, const char *p, size_t n);

// The count of s's lost lines, put before its next line where every
// warning goes; 0 when it must wait.
int sink_notice(struct sink *s, const char *notice, size_t len);

#endif
