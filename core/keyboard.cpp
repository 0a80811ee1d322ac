// The keyboard read: the console runtime's low-level read on Windows, read(2)
// on Linux.
#include "keyboard.h"

#include <stdio.h>

#ifdef _WIN32

#include <io.h>

// The last read filled its buffer and its line goes on in the console.
static int rest;

// In text mode, as the line read it replaces: Enter gives "\n", and Ctrl-Z
// is the end of input.
char *read_keyboard(char *buf, int size, int *len)
{
    int n = _read(_fileno(stdin), buf, size - 1);
    rest = 0;
    if (n <= 0)
        return NULL;
    buf[n] = '\0';
    *len = n;
    rest = n == size - 1 && buf[n - 1] != '\n';
    return buf;
}

int keyboard_rest(void)
{
    return rest;
}

#else

#include <errno.h>
#include <unistd.h>

char *read_keyboard(char *buf, int size, int *len)
{
    ssize_t n = read(0, buf, size - 1);
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        n = 0;
    else if (n <= 0)
        return NULL;
    buf[n] = '\0';
    *len = n;
    return buf;
}

int keyboard_rest(void)
{
    return 0;
}

#endif
