// The keyboard read of the polled lines (console-port, Windows), once its
// key test has seen input: what standard input holds is taken as it is, and
// the read never waits for the end of a line.
//
// A read takes at most size - 1 bytes, the most a line read into a buffer of
// that size holds, and reports how many: NUL bytes are bytes like any other.
// Standard input is read past stdio, so nothing typed waits in a stream's
// buffer where the key test cannot see it.
#ifndef CHAT_CORE_KEYBOARD_H
#define CHAT_CORE_KEYBOARD_H

// One read of standard input into buf, at most size - 1 bytes, terminated
// after them; *len is their count.  Returns buf, or NULL when the input has
// ended or cannot be read.  Input taken by someone else between the key test
// and the read is no end: buf then holds no bytes.
char *read_keyboard(char *buf, int size, int *len);

// Whether the last read left the rest of its line where the key test does
// not look.  A Windows console hands a program a whole line once Enter is
// pressed, and keeps what a read did not take out of sight of _kbhit: the
// next polls read it on without a key.  Elsewhere the key test sees what is
// left, and this is 0.
int keyboard_rest(void);

#endif
