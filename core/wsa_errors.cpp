// The texts of Winsock error codes, ours on both builds, so that the
// Windows line says the same on Windows and on Linux.
#include "wsa_errors.h"

#include <stdio.h>

#include "winsock_layer.h"

// Pairs a Winsock code with its text; wsa_strerror searches these pairs, and wsa_perror prints
// what it finds.
struct wsa_text {
    int code;
    // A string literal, so a pointer to it stays valid for the whole run and is not freed.
    const char *text;
};

// The lookup compares codes one by one, so the order is free, but of two entries with one code the
// first wins. Texts carry no newline, since wsa_perror adds it. The entry for 0 keeps "no error"
// from reading "Unknown error 0".
static const wsa_text texts[] = {
    {0, "No error"},
    {WSA_NOT_ENOUGH_MEMORY, "Not enough memory"},
    {WSAEINTR, "Interrupted function call"},
    {WSAEBADF, "Bad file descriptor"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open sockets"},
    {WSAEWOULDBLOCK, "Resource temporarily unavailable"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on nonsocket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for socket"},
    {WSAENOPROTOOPT, "Bad protocol option"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, "Socket type not supported"},
    {WSAEOPNOTSUPP, "Operation not supported"},
    {WSAEPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported by protocol family"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No buffer space available"},
    {WSAEISCONN, "Socket is already connected"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Cannot send after socket shutdown"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAELOOP, "Cannot translate name"},
    {WSAENAMETOOLONG, "Name too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAVERNOTSUPPORTED, "Winsock version out of range"},
    {WSANOTINITIALISED, "Successful WSAStartup not yet performed"},
    {WSATYPE_NOT_FOUND, "Class type not found"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Nonauthoritative host not found"},
    {WSANO_RECOVERY, "This is a nonrecoverable error"},
    {WSANO_DATA, "Valid name, no data record of requested type"},
};

// Never returns null: a code outside the table gets a text made from its number.
const char *wsa_strerror(int code)
{
    for (const wsa_text &t : texts)
        if (t.code == code)
            return t.text;
    // Static, so the text outlives the call; the next unknown code overwrites it, so copy it to
    // keep it.
    static char unknown[32];
    // The longest case, "Unknown error -2147483648", takes 26 bytes with its terminator and fits
    // in 32.
    snprintf(unknown, sizeof unknown, "Unknown error %d", code);
    return unknown;
}

// Call it before another Winsock call can replace the last error; wsa_net::warn sets that error
// first.
void wsa_perror(const char *what)
{
    // The code is fetched before fprintf starts, so writing to stderr cannot change which error is
    // printed.
    fprintf(stderr, "%s: %s\n", what, wsa_strerror(WSAGetLastError()));
}
