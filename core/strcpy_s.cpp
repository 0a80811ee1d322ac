/*
 * Copies with strncpy, then forces a terminator; size must be nonzero.
 */
#include "strcpy_s.h"

#include <string.h>

char *strcpy_s(char *dst, size_t size, const char *src)
{
    strncpy(dst, src, size);
    dst[size - 1] = '\0';
    return dst;
}
