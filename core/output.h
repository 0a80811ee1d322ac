// The relay's own lines must never stall it: a standard output or standard
// error that nobody reads (a pipe whose reader has paused, a pager, a FIFO
// held open and never read) would otherwise block the whole loop in a
// write once its buffer is full, and with it every peer.
#ifndef CHAT_CORE_OUTPUT_H
#define CHAT_CORE_OUTPUT_H

// From now on a line that standard output or standard error cannot take at
// once is dropped and counted, not waited for.  The first line that can be
// written again is preceded, on standard error, by one line
// "WW N lines dropped: standard output was full" (or "standard error").
// A stream gone for good (its reader has ended, the disk is full) is said
// to be so once, on the other stream ("WW standard output: Broken pipe: no
// more lines"), and is not written again.  Lines still reach a pipe at
// once.  Call it before the first line.
void output_never_blocks(void);

#endif
