// The forward of one chunk on the Linux lines.  The peers' sockets stay in
// blocking mode: each offer is non-blocking by its flag alone
// (posix_net::send_now).
#include "relay.h"

#include "forward.h"
#include "posix_net.h"

static forward<posix_net> relay;

void relay_begin(const char *buf, int n)
{
    relay.begin(buf, n);
}
void relay_send(int fd)
{
    relay.send_to(fd);
}
void relay_end(void)
{
    relay.end();
}
int relay_dropped(void)
{
    return relay.dropped();
}
void relay_forget(int fd)
{
    relay.forget(fd);
}
