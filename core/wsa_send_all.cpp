// The whole send of the Windows line (send_all.h), on both builds: Winsock
// itself on Windows, the layer on Linux.
#include "wsa_send_all.h"

#include "send_all.h"
#include "wsa_net.h"

int wsa_send_all(SOCKET s, const char *buf, int n, FILE *out)
{
    return send_whole<wsa_net>(s, buf, n, out);
}
