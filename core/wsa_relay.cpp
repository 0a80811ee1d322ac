// The forward of one chunk on the Windows line, on both builds: Winsock
// itself on Windows, the layer on Linux.  The peers' sockets are
// non-blocking (wsa_net::send_now).
#include "forward.h"
#include "wsa_net.h"
#include "wsa_relay.h"

static forward<wsa_net> relay;

void wsa_relay_begin(const char *buf, int n)
{
    relay.begin(buf, n);
}
void wsa_relay_send(SOCKET s)
{
    relay.send_to(s);
}
void wsa_relay_end(void)
{
    relay.end();
}
SOCKET wsa_relay_dropped(void)
{
    return relay.dropped();
}
void wsa_relay_forget(SOCKET s)
{
    relay.forget(s);
}
