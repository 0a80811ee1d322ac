// chat-nix-0: TCP chat relay and client, native line, stage 0.
//
// One program, two roles, chosen by the first character of the first
// argument.  As a server it listens on a port and relays every chunk one peer
// sends, unchanged, to every other peer.  As a client it connects without
// blocking, copies what arrives to standard output and sends what is typed.
//
// Stage 0 is the plainest arrangement of the core: free functions over one
// global table of connection records, a connection named by its slot index,
// standard input watched by select() like any socket, and no timers.  A
// client whose connection fails or breaks ends the program.

#include <errno.h>
#include <libgen.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "check.h"
#include "lookup.h"
#include "output.h"
#include "relay.h"
#include "sockets.h"

#define CONNMAX 10 // connection slots
#define FDMAX 64   // only descriptors below this are watched or served
#define CHUNK 1460 // bytes moved by one read and forwarded to each other peer
#define BACKLOG 10 // pending connections the listening socket queues

enum { CONN_FREE, CONN_SERVER, CONN_CLIENT };

struct conn_rec {
    fd_set fds;     // descriptors this connection wants to read
    int sockfd;     // listening socket of a server, socket of a client
    int connecting; // a non-blocking connect is pending
    int type;       // CONN_FREE, CONN_SERVER or CONN_CLIENT
};

static struct conn_rec conn[CONNMAX];

[[noreturn]] static void usage(const char *name);
static int conn_factory(void);
static void server_open(int id, const char *port, const char *hostname);
static void client_open(int id, const char *port, const char *hostname);
static void conn_add_fd(int id, int fd);
[[noreturn]] static void conn_event_loop(void);
static void server_handle(int id, int fd);
static int cb_server_read(int id, int fd);
static void client_connect(int id);
static void client_handle(int id, int fd);
static int cb_client_read(int id, int fd);

int main(int argc, char *argv[])
{
    // A write to a peer that has gone must fail with EPIPE, not kill us.
    signal(SIGPIPE, SIG_IGN);
    // "II" lines must reach a pipe at once, not sit in a buffer.
    setvbuf(stdout, NULL, _IOLBF, 0);
    // No socket may take a closed standard stream's number, and a server
    // out of descriptors needs one in reserve to turn a waiting peer away.
    reserve_descriptors();

    if (argc < 3)
        usage(basename(argv[0]));

    int id;
    switch (argv[1][0]) {
    case 'c':
        id = conn_factory();
        client_open(id, argv[3], argv[2]);
        conn_add_fd(id, 0);
        break;
    case 's':
        // A log that nobody reads must not stall the relay.
        output_never_blocks();
        id = conn_factory();
        server_open(id, argv[2], argv[3]);
        break;
    default:
        fprintf(stderr, "EE %s: unexpected argument %s\n", __func__, argv[1]);
        exit(1);
    }
    conn_event_loop();
}

static void usage(const char *name)
{
    fprintf(stderr, "usage server: %s s port [hostname]\n", name);
    fprintf(stderr, "usage client: %s c hostname port\n", name);
    fprintf(stderr, "example server IPv4: ./%s s 60000\n", name);
    fprintf(stderr, "example client IPv4: ./%s c 127.0.0.1 60000\n", name);
    fprintf(stderr, "example server IPv6: ./%s s 60000 ::1\n", name);
    fprintf(stderr, "example client IPv6: ./%s c ::1 60000\n", name);
    exit(1);
}

// The first free slot.  It stays free until an open sets its kind.
static int conn_factory(void)
{
    for (int id = 0; id < CONNMAX; id++)
        if (conn[id].type == CONN_FREE)
            return id;
    CHECK(0 && "conn array full");
    return -1;
}

// Listen on the first address of host and port that can be bound; without a
// host, on the wildcard address.
static void server_open(int id, const char *port, const char *hostname)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK_EXIT(port != NULL);
    CHECK_SERVER_PORT(port);
    printf("II %s: port=%s hostname=%s\n", __func__, port, hostname ? hostname : "(null)");

    FD_ZERO(&conn[id].fds);
    conn[id].type = CONN_SERVER;

    struct addrinfo hints, *res, *p;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rv = getaddrinfo(hostname, port, &hints, &res);
    if (rv != 0) {
        fprintf(stderr, "EE %s getaddrinfo: %s\n", __func__, gai_strerror(rv));
        exit(1);
    }

    int yes = 1;
    for (p = res; p != NULL; p = p->ai_next) {
        conn[id].sockfd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (conn[id].sockfd == -1) {
            perror("WW socket");
            continue;
        }
        if (setsockopt(conn[id].sockfd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == -1) {
            perror("WW setsockopt SO_REUSEADDR");
            close(conn[id].sockfd);
            continue;
        }
        if (bind(conn[id].sockfd, p->ai_addr, p->ai_addrlen) == -1) {
            perror("WW bind");
            close(conn[id].sockfd);
            continue;
        }
        break;
    }
    // The list goes whether or not a socket was bound.
    freeaddrinfo(res);
    CHECK_EXIT(p != NULL && "bind");

    rv = listen(conn[id].sockfd, BACKLOG);
    CHECK_EXIT(0 == rv && "listen");
    FD_SET(conn[id].sockfd, &conn[id].fds);
    printf("II %s: listen on socket %d\n", __func__, conn[id].sockfd);
}

// Start a non-blocking connect to the first address of host and port that
// takes one.  Its end is seen by the loop in the write set.
static void client_open(int id, const char *port, const char *hostname)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK_EXIT(port != NULL);
    CHECK_PORT(port);
    CHECK(hostname != NULL);
    printf("II %s: port=%s hostname=%s\n", __func__, port, hostname);

    FD_ZERO(&conn[id].fds);
    conn[id].type = CONN_CLIENT;

    struct addrinfo hints, *res, *p;
    memset(&hints, 0, sizeof hints);
    hints.ai_socktype = SOCK_STREAM;
    int rv = getaddrinfo(hostname, port, &hints, &res);
    if (rv != 0) {
        fprintf(stderr, "EE %s getaddrinfo: %s\n", __func__, gai_strerror(rv));
        exit(1);
    }

    int on = 1;
    for (p = res; p != NULL; p = p->ai_next) {
        conn[id].sockfd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (conn[id].sockfd == -1) {
            perror("WW socket");
            continue;
        }
        if (ioctl(conn[id].sockfd, FIONBIO, &on) == -1) {
            perror("WW ioctl FIONBIO ON");
            close(conn[id].sockfd);
            continue;
        }
        if (connect(conn[id].sockfd, p->ai_addr, p->ai_addrlen) == -1) {
            if (errno != EINPROGRESS) {
                perror("WW connect");
                close(conn[id].sockfd);
                continue;
            }
            conn[id].connecting = 1;
        }
        break;
    }
    CHECK_EXIT(p != NULL && "connect try");

    char host[NI_MAXHOST];
    rv = reverse_lookup(p->ai_addr, p->ai_addrlen, host, sizeof host, 0);
    // No name server, or no descriptor left to ask one: the number will do.
    if (rv != 0) {
        fprintf(stderr, "WW getnameinfo: %s\n", gai_strerror(rv));
        rv = reverse_lookup(p->ai_addr, p->ai_addrlen, host, sizeof host, NI_NUMERICHOST);
    }
    CHECK_EXIT(0 == rv && "getnameinfo");
    freeaddrinfo(res);

    // Connected at once: read it from the next turn on.  A pending socket
    // joins the set when its connect completes.
    if (!conn[id].connecting)
        FD_SET(conn[id].sockfd, &conn[id].fds);
    printf("II %s: connect try to %s (%s) port %s socket %d\n", __func__, hostname, host, port,
           conn[id].sockfd);
}

static void conn_add_fd(int id, int fd)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK(fd >= 0 && fd < FDMAX);
    FD_SET(fd, &conn[id].fds);
}

// Wait for any descriptor of any slot, hand each readable one to every slot
// that owns it, then finish the pending connects that became writable.
static void conn_event_loop(void)
{
    for (;;) {
        fd_set readfds, writefds;
        FD_ZERO(&readfds);
        FD_ZERO(&writefds);
        for (int id = 0; id < CONNMAX; id++) {
            if (conn[id].type == CONN_FREE)
                continue;
            for (int fd = 0; fd < FDMAX; fd++)
                if (FD_ISSET(fd, &conn[id].fds))
                    FD_SET(fd, &readfds);
            if (conn[id].connecting)
                FD_SET(conn[id].sockfd, &writefds);
        }

        int rv = select(FDMAX, &readfds, &writefds, NULL, NULL);
        if (rv == -1 && errno != EINTR) {
            perror("EE select");
            exit(1);
        }
        if (rv > 0) {
            for (int fd = 0; fd < FDMAX; fd++) {
                if (!FD_ISSET(fd, &readfds))
                    continue;
                // The slot's own set is read again here: a handler may have
                // dropped this descriptor from it during this turn.
                for (int id = 0; id < CONNMAX; id++) {
                    if (!FD_ISSET(fd, &conn[id].fds))
                        continue;
                    if (conn[id].type == CONN_SERVER)
                        server_handle(id, fd);
                    else if (conn[id].type == CONN_CLIENT)
                        client_handle(id, fd);
                }
            }

            for (int id = 0; id < CONNMAX; id++)
                if (conn[id].type != CONN_FREE && conn[id].sockfd != -1 &&
                    FD_ISSET(conn[id].sockfd, &writefds))
                    client_connect(id);
        }
    }
}

// The listening socket takes a new peer, named by the resolver's reverse
// lookup; any other descriptor is a peer with something to relay, or one
// that has gone.
static void server_handle(int id, int fd)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK(fd >= 0 && fd < FDMAX);

    if (fd == conn[id].sockfd) {
        struct sockaddr_storage addr;
        socklen_t addrlen = sizeof addr;
        int newfd = accept(conn[id].sockfd, (struct sockaddr *)&addr, &addrlen);
        if (newfd == -1) {
            // Out of descriptors, the peer would stay queued and the loop spin.
            shed_waiting_peer(conn[id].sockfd);
            perror("WW accept");
            return;
        }
        if (newfd < FDMAX)
            FD_SET(newfd, &conn[id].fds);

        char host[NI_MAXHOST];
        int rv = reverse_lookup((struct sockaddr *)&addr, sizeof addr, host, sizeof host, 0);
        // No name server, or no descriptor left to ask one: the number will do.
        if (rv != 0) {
            fprintf(stderr, "WW getnameinfo: %s\n", gai_strerror(rv));
            rv = reverse_lookup((struct sockaddr *)&addr, sizeof addr, host, sizeof host,
                                NI_NUMERICHOST);
        }
        CHECK_EXIT(0 == rv && "getnameinfo");
        printf("II %s: new connection %s on socket %d\n", __func__, host, newfd);

        // The set cannot hold it: say so and let it go.
        if (newfd >= FDMAX) {
            fprintf(stderr, "WW %s: no room for socket %d, closed\n", __func__, newfd);
            close(newfd);
        }
        return;
    }

    // The peer if it has ended, else every peer the forward dropped for not
    // reading, leaves the same way.
    int gone = cb_server_read(id, fd) > 0 ? relay_dropped() : fd;
    for (; gone != -1; gone = relay_dropped()) {
        printf("II %s: connection closed on socket %d\n", __func__, gone);
        relay_forget(gone);
        close(gone);
        FD_CLR(gone, &conn[id].fds);
    }
}

// Relay one chunk from fd to every other peer, in descriptor order.
static int cb_server_read(int id, int fd)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK(fd >= 0 && fd < FDMAX);

    char buf[CHUNK];
    int readbytes = read(fd, buf, sizeof buf);
    if (readbytes <= 0)
        return readbytes;

    relay_begin(buf, readbytes);
    for (int d = 0; d < FDMAX; d++) {
        if (!FD_ISSET(d, &conn[id].fds) || d == conn[id].sockfd || d == fd)
            continue;
        relay_send(d);
    }
    // Those that could not take it all at once are waited for together.
    relay_end();
    return readbytes;
}

// A pending connect has ended: it either failed, which ends stage 0, or the
// socket is in the set from now on.
static void client_connect(int id)
{
    CHECK(id >= 0 && id < CONNMAX);
    conn[id].connecting = 0;

    int error = 0;
    socklen_t len = sizeof error;
    int rv = getsockopt(conn[id].sockfd, SOL_SOCKET, SO_ERROR, &error, &len);
    CHECK_EXIT(0 == rv && "getsockopt SOL_SOCKET SO_ERROR");
    // A connect to a free port may be handed that port as its own:
    // connected to itself, it has found no server.
    if (error == 0 && drop_self_connection(conn[id].sockfd))
        error = ECONNREFUSED;
    if (error != 0) {
        fprintf(stderr, "EE %s: connect fail to socket %d: %s\n", __func__, conn[id].sockfd,
                strerror(error));
        CHECK_EXIT(0);
    }
    FD_SET(conn[id].sockfd, &conn[id].fds);
    printf("II %s: connect success to socket %d\n", __func__, conn[id].sockfd);
}

// A readable socket or standard input.  Its end, or a failed read, ends
// stage 0 with the socket's pending error.
static void client_handle(int id, int fd)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK(fd >= 0 && fd < FDMAX);

    int readbytes = cb_client_read(id, fd);
    // Nothing to read (EAGAIN) is no end: send_all, waiting for room for a
    // typed line, may have passed on what the loop saw waiting here.
    if (readbytes > 0 || (readbytes == -1 && errno == EAGAIN))
        return;

    int error = 0;
    socklen_t len = sizeof error;
    int rv = getsockopt(conn[id].sockfd, SOL_SOCKET, SO_ERROR, &error, &len);
    CHECK_EXIT(0 == rv && "getsockopt SOL_SOCKET SO_ERROR");
    fprintf(stderr, "EE %s: connect fail to socket %d rv %d: %s\n", __func__, conn[id].sockfd, rv,
            strerror(error));
    CHECK_EXIT(0);
}

// Copy one read: standard input to the socket, the socket to standard
// output (descriptor 1, past the stdio buffer of the "II" lines).
static int cb_client_read(int id, int fd)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK(fd >= 0 && fd < FDMAX);

    int dst = fd == 0 ? conn[id].sockfd : 1;
    char buf[CHUNK];
    int readbytes = read(fd, buf, sizeof buf);
    if (readbytes >= 1) {
        // send_all waits for room for the typed bytes and shows what arrives meanwhile.
        int writebytes =
            fd == 0 ? send_all(dst, buf, readbytes, stdout) : write(dst, buf, readbytes);
        CHECK_EXIT(writebytes == readbytes && "write");
    }
    return readbytes;
}
