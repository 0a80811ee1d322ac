// The whole send of a typed line on the Windows line, on both builds:
// Winsock itself on Windows, the layer on Linux.
#ifndef CHAT_CORE_WSA_SEND_ALL_H
#define CHAT_CORE_WSA_SEND_ALL_H

#include <stdio.h>

#include "winsock_layer.h"

// Sends all n bytes on the non-blocking, connected socket s, in order,
// receiving meanwhile to out; returns n or SOCKET_ERROR, never a short
// count.  send_all.h states the whole contract, shared with the Linux lines.
int wsa_send_all(SOCKET s, const char *buf, int n, FILE *out);

#endif
