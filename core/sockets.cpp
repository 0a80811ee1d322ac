#include "sockets.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "posix_net.h"
#include "send_all.h"

#define RESERVE_BELOW 1024 // the reserve sits just below this or the limit

static int reserve = -1;

// The reserve, as high as the descriptor limit allows, so that the sockets
// get the numbers they would get without it; below 1024 all the same, so
// that a large limit does not grow the kernel's table for it.
static void reserve_open(void)
{
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return;
    rlim_t top = RESERVE_BELOW;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < top)
        top = rl.rlim_cur;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, (int)top - 1);
    if (high != -1) {
        close(fd);
        fd = high;
    }
    reserve = fd;
}

void reserve_descriptors(void)
{
    // The lowest free number is the one open takes: taken in order, each
    // closed standard stream gets its own number back.
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    reserve_open();
}

void shed_waiting_peer(int sockfd)
{
    int error = errno;
    if ((error == EMFILE || error == ENFILE) && reserve != -1) {
        close(reserve);
        reserve = -1;
        // The peer is still queued: the failed accept took nothing off.
        struct pollfd pfd = {sockfd, POLLIN, 0};
        if (poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN)) {
            int fd = accept(sockfd, NULL, NULL);
            if (fd != -1)
                close(fd);
        }
        reserve_open();
    }
    errno = error;
}

int send_all(int sockfd, const char *buf, int n, FILE *out)
{
    return send_whole<posix_net>(sockfd, buf, n, out);
}

int drop_self_connection(int sockfd)
{
    struct sockaddr_storage local, peer;
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(sockfd, (struct sockaddr *)&local, &local_len) == -1 ||
        getpeername(sockfd, (struct sockaddr *)&peer, &peer_len) == -1)
        return 0;
    // Only a TCP port can be handed out twice; an unnamed local socket's
    // two ends look the same.
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
        return 0;
    if (local_len != peer_len || memcmp(&local, &peer, local_len) != 0)
        return 0;
    // A connect to no address resets the connection and frees its port.
    struct sockaddr unspec;
    memset(&unspec, 0, sizeof unspec);
    unspec.sa_family = AF_UNSPEC;
    connect(sockfd, &unspec, sizeof unspec);
    return 1;
}
