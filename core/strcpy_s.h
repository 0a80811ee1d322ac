// Bounded string copy for the Linux programs (the Windows runtime has its
// own): copies at most size - 1 characters, fills the rest of dst with zero
// bytes and always terminates it.  Returns dst.
#ifndef CHAT_CORE_STRCPY_S_H
#define CHAT_CORE_STRCPY_S_H

#include <stddef.h>

char *strcpy_s(char *dst, size_t size, const char *src);

#endif
