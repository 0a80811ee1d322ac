// A Windows program's standard output and error kept open, as the Linux
// builds keep their standard streams: one the program was started without
// is opened on NUL before main, so that what is written there goes nowhere
// and the write succeeds.  A client started with its standard output
// closed then keeps running and chatting instead of ending at the first
// bytes it receives, when its check of that write would fail.  Built for
// Windows alone; the Linux build of the Windows line has this from its
// layer's WSAStartup.
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <windows.h>

namespace
{

// Whether stream has a handle of the system's to write to.  A stream
// started without one has no descriptor (-2), or a descriptor with no
// handle behind it; under Wine, a handle that takes no write and says it
// is a file.  A write of nothing tells: it changes no file.
bool has_handle(FILE *stream)
{
    int fd = _fileno(stream);
    if (fd < 0)
        return false;
    intptr_t h = _get_osfhandle(fd);
    if (h == -1 || h == -2 || h == 0)
        return false;
    HANDLE handle = (HANDLE)h;
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return true;
    DWORD written;
    return WriteFile(handle, "", 0, &written, NULL) || GetLastError() != ERROR_INVALID_HANDLE;
}

void keep_open(FILE *stream)
{
    if (!has_handle(stream) && freopen("NUL", "w", stream) == NULL)
        return; // no NUL either: the program's own checks report its writes
}

// Every program of the line links this object (core/CMakeLists.txt), so
// this runs before its main.
struct standard_streams {
    standard_streams()
    {
        keep_open(stdout);
        keep_open(stderr);
    }
} kept;

} // namespace
