// The texts of Winsock error codes, ours on both builds, so that the
// Windows line says the same on Windows and on Linux.
#ifndef CHAT_CORE_WSA_ERRORS_H
#define CHAT_CORE_WSA_ERRORS_H

// The text of the Winsock error code code: "Connection refused",
// "Unknown error 12345".
const char *wsa_strerror(int code);

// perror's form with the last Winsock error: "what: text".
void wsa_perror(const char *what);

#endif
