// The forward of one chunk on the Linux lines.  The peers' sockets stay in
// blocking mode: each send here is non-blocking by its flag alone.
#include "relay.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>

#include "forward.h"

// The Linux calls of the forward (forward.h).
struct posix_net {
    typedef int handle;
    static const int NONE = -1;
    static const int STALLED = EAGAIN;

    static int send_some(int fd, const char *buf, int n)
    {
        return (int)::send(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    static int error(void) { return errno; }
    static bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
    static bool interrupted(int error) { return error == EINTR; }

    static void warn(int error)
    {
        errno = error;
        perror("WW send");
    }

    static void wait_for_room(const int *fds, int count, int ms)
    {
        struct pollfd pfd[PEERMAX];
        for (int i = 0; i < count; i++)
            pfd[i] = {fds[i], POLLOUT, 0};
        poll(pfd, count, ms);
    }
};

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
