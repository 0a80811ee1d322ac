// chat-kbd-2: TCP chat relay and client, console-port line, stage 2.
//
// One program, two roles, chosen by the first character of the first
// argument.  As a server it listens on a port and relays every chunk one peer
// sends, unchanged, to every other peer.  As a client it connects without
// blocking, copies what arrives to standard output and sends what is typed.
//
// Stage 2 is stage 1 with one change: a connection is named by a pointer to
// its record instead of by its slot index.  Every operation on a connection
// takes the record and checks that it lies in the table; timer callbacks
// receive the record too.
//
// The console-port line carries the Windows design over: sockets are read
// with recv and written with send, received bytes go to standard output
// through stdio, peers are named by their numeric address, and the keyboard
// is polled with a _kbhit of our own instead of being watched by the loop.

#include <arpa/inet.h>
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
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "get_in_addr.h"
#include "keyboard.h"
#include "output.h"
#include "relay.h"
#include "sockets.h"
#include "strcpy_s.h"

#define CONNMAX 10        // connection slots
#define TIMERMAX 10       // one-shot timers
#define FDMAX 64          // only descriptors below this are watched or served
#define CHUNK 1460        // bytes moved by one read and forwarded to each other peer
#define BACKLOG 10        // pending connections the listening socket queues
#define TICK 40           // ms the loop waits at most before walking the timers
#define REOPEN_DELAY 5000 // ms a client waits before it connects again
#define TRY_TIMEOUT 5000  // ms a connect may stay pending before it is given up
#define TEXTMAX 80        // bytes kept of the client's host and port

enum { CONN_FREE, CONN_SERVER, CONN_CLIENT };

struct conn_rec {
    fd_set fds;             // descriptors this connection wants to read
    int sockfd;             // listening socket of a server, socket of a client
    int connecting;         // a non-blocking connect is pending
    int type;               // CONN_FREE, CONN_SERVER or CONN_CLIENT
    char hostname[TEXTMAX]; // a client's server, for every attempt
    char port[TEXTMAX];     // and port
    struct addrinfo *addrs; // a client's lookup, kept while its addresses are tried
    struct addrinfo *next;  // the address its next connect tries; NULL: a new lookup
    int resolved;           // its name has resolved once: a later failure is passing
    struct timespec tried;  // when its pending connect began
    int timed;              // its connect timeout timer is armed
};

typedef void (*cb_timer_t)(struct conn_rec *obj);

struct timer_rec {
    cb_timer_t cb_timer; // NULL: the slot is free
    struct conn_rec *arg;
    struct timespec expiry;
};

static struct conn_rec conn[CONNMAX];
static struct timer_rec timer[TIMERMAX];

[[noreturn]] static void usage(const char *name);
static struct conn_rec *conn_factory(void);
static void server_open(struct conn_rec *obj, const char *port, const char *hostname);
static void client_open(struct conn_rec *obj, const char *port, const char *hostname);
static void client_open1(struct conn_rec *obj);
[[noreturn]] static void conn_event_loop(void);
static void server_handle(struct conn_rec *obj, int fd);
static int cb_server_read(struct conn_rec *obj, int fd);
static void client_connect(struct conn_rec *obj);
static void client_reopen(struct conn_rec *obj);
static void client_watch_connect(struct conn_rec *obj);
static void client_timeout(struct conn_rec *obj);
static long long elapsed_ms(const struct timespec *since);
static void client_handle(struct conn_rec *obj, int fd);
static int cb_client_read(struct conn_rec *obj, int fd);
static void poll_keyboard(struct conn_rec *obj);
static int _kbhit(void);
static int after(int interval, cb_timer_t cb_timer, struct conn_rec *arg);
static void timer_walk(void);

int main(int argc, char *argv[])
{
    // A send to a peer that has gone must fail with EPIPE, not kill us.
    signal(SIGPIPE, SIG_IGN);
    // "II" lines must reach a pipe at once, not sit in a buffer.
    setvbuf(stdout, NULL, _IOLBF, 0);
    // No socket may take a closed standard stream's number, and a server
    // out of descriptors needs one in reserve to turn a waiting peer away.
    reserve_descriptors();

    if (argc < 3)
        usage(basename(argv[0]));

    struct conn_rec *obj;
    switch (argv[1][0]) {
    case 'c':
        obj = conn_factory();
        client_open(obj, argv[3], argv[2]);
        after(TICK, poll_keyboard, obj);
        break;
    case 's':
        // A log that nobody reads must not stall the relay.
        output_never_blocks();
        obj = conn_factory();
        server_open(obj, argv[2], argv[3]);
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
static struct conn_rec *conn_factory(void)
{
    for (struct conn_rec *obj = conn; obj < &conn[CONNMAX]; obj++)
        if (obj->type == CONN_FREE)
            return obj;
    CHECK(0 && "conn array full");
    return NULL;
}

// Listen on the first address of host and port that can be bound; without a
// host, on the wildcard address.
static void server_open(struct conn_rec *obj, const char *port, const char *hostname)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK_EXIT(port != NULL);
    CHECK_SERVER_PORT(port);
    printf("II %s: port=%s hostname=%s\n", __func__, port, hostname ? hostname : "(null)");

    FD_ZERO(&obj->fds);
    obj->type = CONN_SERVER;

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
        obj->sockfd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (obj->sockfd == -1) {
            perror("WW socket");
            continue;
        }
        if (setsockopt(obj->sockfd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == -1) {
            perror("WW setsockopt SO_REUSEADDR");
            close(obj->sockfd);
            continue;
        }
        if (bind(obj->sockfd, p->ai_addr, p->ai_addrlen) == -1) {
            perror("WW bind");
            close(obj->sockfd);
            continue;
        }
        break;
    }
    // The list goes whether or not a socket was bound.
    freeaddrinfo(res);
    CHECK_EXIT(p != NULL && "bind");

    rv = listen(obj->sockfd, BACKLOG);
    CHECK_EXIT(0 == rv && "listen");
    FD_SET(obj->sockfd, &obj->fds);
    printf("II %s: listen on socket %d\n", __func__, obj->sockfd);
}

// Keep host and port for every attempt to come, and make the first.
static void client_open(struct conn_rec *obj, const char *port, const char *hostname)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK_EXIT(port != NULL);
    CHECK(hostname != NULL);
    printf("II %s: port=%s hostname=%s\n", __func__, port, hostname);

    FD_ZERO(&obj->fds);
    obj->type = CONN_CLIENT;
    strcpy_s(obj->port, sizeof obj->port, port);
    strcpy_s(obj->hostname, sizeof obj->hostname, hostname);
    // Every attempt resolves the port as it is kept.
    CHECK_PORT(obj->port);
    client_open1(obj);
}

// One attempt: start a non-blocking connect to the next address of the
// stored host and port that takes one, resolving them again once every
// address of the last lookup has been tried.  Its end is seen by the loop
// in the write set.  Only a name that never resolved ends the program: a
// lookup that fails later, or no address that takes a connect (no network),
// is a failed attempt, tried again after the pause.
static void client_open1(struct conn_rec *obj)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);

    int rv;
    if (obj->next == NULL) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        rv = getaddrinfo(obj->hostname, obj->port, &hints, &obj->addrs);
        if (rv != 0 && !obj->resolved) {
            fprintf(stderr, "EE %s getaddrinfo: %s\n", __func__, gai_strerror(rv));
            exit(1);
        }
        if (rv != 0) {
            fprintf(stderr, "WW %s getaddrinfo: %s\n", __func__, gai_strerror(rv));
            after(REOPEN_DELAY, client_open1, obj);
            return;
        }
        obj->resolved = 1;
        obj->next = obj->addrs;
    }

    int on = 1;
    struct addrinfo *p;
    for (p = obj->next; p != NULL; p = p->ai_next) {
        obj->sockfd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (obj->sockfd == -1) {
            perror("WW socket");
            continue;
        }
        if (ioctl(obj->sockfd, FIONBIO, &on) == -1) {
            perror("WW ioctl FIONBIO ON");
            close(obj->sockfd);
            continue;
        }
        if (connect(obj->sockfd, p->ai_addr, p->ai_addrlen) == -1) {
            if (errno != EINPROGRESS) {
                perror("WW connect");
                close(obj->sockfd);
                continue;
            }
            obj->connecting = 1;
            client_watch_connect(obj);
        }
        break;
    }
    if (p == NULL) {
        freeaddrinfo(obj->addrs);
        obj->next = NULL;
        obj->sockfd = -1;
        after(REOPEN_DELAY, client_open1, obj);
        return;
    }

    char host[INET6_ADDRSTRLEN];
    inet_ntop(p->ai_family, get_in_addr(p->ai_addr), host, sizeof host);
    // A pending connect that fails moves on to the addresses after this one.
    obj->next = obj->connecting ? p->ai_next : NULL;
    if (obj->next == NULL)
        freeaddrinfo(obj->addrs);

    // Connected at once: read it from the next turn on.  A pending socket
    // joins the set when its connect completes.
    if (!obj->connecting)
        FD_SET(obj->sockfd, &obj->fds);
    printf("II %s: connect try to %s (%s) port %s socket %d\n", __func__, obj->hostname, host,
           obj->port, obj->sockfd);
}

// Wait at most one tick for any descriptor of any slot, hand each readable
// one to every slot that owns it, finish the pending connects that became
// writable, then fire the timers that are due.
static void conn_event_loop(void)
{
    for (;;) {
        fd_set readfds, writefds;
        FD_ZERO(&readfds);
        FD_ZERO(&writefds);
        for (struct conn_rec *obj = conn; obj < &conn[CONNMAX]; obj++) {
            if (obj->type == CONN_FREE)
                continue;
            for (int fd = 0; fd < FDMAX; fd++)
                if (FD_ISSET(fd, &obj->fds))
                    FD_SET(fd, &readfds);
            if (obj->connecting)
                FD_SET(obj->sockfd, &writefds);
        }

        // select() may change the timeout it is given: set it every turn.
        struct timeval tv = {0, TICK * 1000};
        int rv = select(FDMAX, &readfds, &writefds, NULL, &tv);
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
                for (struct conn_rec *obj = conn; obj < &conn[CONNMAX]; obj++) {
                    if (!FD_ISSET(fd, &obj->fds))
                        continue;
                    if (obj->type == CONN_SERVER)
                        server_handle(obj, fd);
                    else if (obj->type == CONN_CLIENT)
                        client_handle(obj, fd);
                }
            }

            for (struct conn_rec *obj = conn; obj < &conn[CONNMAX]; obj++)
                if (obj->type != CONN_FREE && obj->sockfd != -1 && FD_ISSET(obj->sockfd, &writefds))
                    client_connect(obj);
        }
        timer_walk();
    }
}

// The listening socket takes a new peer, named by its numeric address; any
// other descriptor is a peer with something to relay, or one that has gone.
static void server_handle(struct conn_rec *obj, int fd)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK(fd >= 0 && fd < FDMAX);

    if (fd == obj->sockfd) {
        struct sockaddr_storage addr;
        socklen_t addrlen = sizeof addr;
        int newfd = accept(obj->sockfd, (struct sockaddr *)&addr, &addrlen);
        if (newfd == -1) {
            // Out of descriptors, the peer would stay queued and the loop spin.
            shed_waiting_peer(obj->sockfd);
            perror("WW accept");
            return;
        }
        if (newfd < FDMAX)
            FD_SET(newfd, &obj->fds);

        char host[INET6_ADDRSTRLEN];
        inet_ntop(addr.ss_family, get_in_addr((struct sockaddr *)&addr), host, sizeof host);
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
    int gone = cb_server_read(obj, fd) > 0 ? relay_dropped() : fd;
    for (; gone != -1; gone = relay_dropped()) {
        printf("II %s: connection closed on socket %d\n", __func__, gone);
        relay_forget(gone);
        close(gone);
        FD_CLR(gone, &obj->fds);
    }
}

// Relay one chunk from fd to every other peer, in descriptor order.
static int cb_server_read(struct conn_rec *obj, int fd)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK(fd >= 0 && fd < FDMAX);

    char buf[CHUNK];
    int readbytes = recv(fd, buf, sizeof buf, 0);
    if (readbytes <= 0)
        return readbytes;

    relay_begin(buf, readbytes);
    for (int d = 0; d < FDMAX; d++) {
        if (!FD_ISSET(d, &obj->fds) || d == obj->sockfd || d == fd)
            continue;
        relay_send(d);
    }
    // Those that could not take it all at once are waited for together.
    relay_end();
    return readbytes;
}

// A pending connect has ended: the socket joins the set, or the client
// moves on to the next address or, after the last, tries again later.
static void client_connect(struct conn_rec *obj)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    obj->connecting = 0;

    int error = 0;
    socklen_t len = sizeof error;
    int rv = getsockopt(obj->sockfd, SOL_SOCKET, SO_ERROR, &error, &len);
    CHECK_EXIT(0 == rv && "getsockopt SOL_SOCKET SO_ERROR");
    // A retry to a free port may be handed that port as its own: connected
    // to itself, it has found no server.
    if (error == 0 && drop_self_connection(obj->sockfd))
        error = ECONNREFUSED;
    if (error != 0) {
        fprintf(stderr, "WW %s: connect fail to %s port %s socket %d: %s\n", __func__,
                obj->hostname, obj->port, obj->sockfd, strerror(error));
        client_reopen(obj);
        return;
    }
    // Connected: the addresses left of the lookup are not needed.
    if (obj->next != NULL) {
        freeaddrinfo(obj->addrs);
        obj->next = NULL;
    }
    FD_SET(obj->sockfd, &obj->fds);
    printf("II %s: connect success to %s port %s socket %d\n", __func__, obj->hostname, obj->port,
           obj->sockfd);
}

// A readable socket.  The end of the connection, or a failed read, is warned
// about with the socket's pending error and leads to a new attempt.
static void client_handle(struct conn_rec *obj, int fd)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK(fd >= 0 && fd < FDMAX);

    if (cb_client_read(obj, fd) > 0)
        return;

    int error = 0;
    socklen_t len = sizeof error;
    int rv = getsockopt(obj->sockfd, SOL_SOCKET, SO_ERROR, &error, &len);
    CHECK_EXIT(0 == rv && "getsockopt SOL_SOCKET SO_ERROR");
    fprintf(stderr, "WW %s: connect fail to %s port %s socket %d rv %d: %s\n", __func__,
            obj->hostname, obj->port, obj->sockfd, rv, strerror(error));
    client_reopen(obj);
}

// Drop the socket and try the next address of the lookup at once, or, when
// every one has failed, again after a pause.  Until then the client has no
// socket, so the loop can report nothing for it.
static void client_reopen(struct conn_rec *obj)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    close(obj->sockfd);
    FD_CLR(obj->sockfd, &obj->fds);
    obj->sockfd = -1;
    if (obj->next != NULL)
        client_open1(obj);
    else
        after(REOPEN_DELAY, client_open1, obj);
}

// A connect has begun: note when, and watch it with the client's one
// timeout timer, armed now unless it is armed already (it then re-arms
// itself for the rest of this connect's time), so the timer table never
// fills however many connects are refused at once.
static void client_watch_connect(struct conn_rec *obj)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    clock_gettime(CLOCK_MONOTONIC, &obj->tried);
    if (!obj->timed) {
        obj->timed = 1;
        after(TRY_TIMEOUT, client_timeout, obj);
    }
}

// Timer callback: a connect still pending TRY_TIMEOUT after it began is
// given up as a refused one is, and the next address tried at once.
static void client_timeout(struct conn_rec *obj)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    obj->timed = 0;
    if (!obj->connecting)
        return;
    long long left = TRY_TIMEOUT - elapsed_ms(&obj->tried);
    if (left > 0) {
        obj->timed = 1;
        after(left, client_timeout, obj);
        return;
    }
    obj->connecting = 0;
    fprintf(stderr, "WW %s: connect fail to %s port %s socket %d: %s\n", __func__, obj->hostname,
            obj->port, obj->sockfd, strerror(ETIMEDOUT));
    client_reopen(obj);
}

// Milliseconds from since until now.
static long long elapsed_ms(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000LL + (now.tv_nsec - since->tv_nsec) / 1000000;
}

// Copy one receive to standard output.
static int cb_client_read(struct conn_rec *obj, int fd)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK(fd >= 0 && fd < FDMAX);

    char buf[CHUNK];
    int readbytes = recv(fd, buf, sizeof buf, 0);
    if (readbytes >= 1) {
        int writebytes = fwrite(buf, 1, readbytes, stdout);
        // On at once, newline or not.  fwrite may count a failed write as
        // whole; the stream's error flag tells the truth.
        fflush(stdout);
        if (ferror(stdout))
            writebytes = 0;
        CHECK_EXIT(writebytes == readbytes && "fwrite");
    }
    return readbytes;
}

// Timer callback: send what has been typed on the keyboard, if anything
// waits, and look again in a tick.  Without a connection the send fails and
// the line is lost; a full socket takes it as room comes, and what arrives
// meanwhile is still shown.
static void poll_keyboard(struct conn_rec *obj)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    if (_kbhit() || keyboard_rest()) {
        char buf[CHUNK];
        int len;
        char *rv = read_keyboard(buf, sizeof buf, &len);
        CHECK_EXIT(rv != NULL);
        send_all(obj->sockfd, buf, len, stdout);
    }
    after(TICK, poll_keyboard, obj);
}

// Is input waiting on the keyboard?  Descriptor 0 alone, without waiting:
// 1 yes, 0 no, -1 the test failed (and the read that follows decides).  The
// read takes from descriptor 0 itself, so what it leaves is seen here.
static int _kbhit(void)
{
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(0, &fds);
    struct timeval tv = {0, 0};
    return select(1, &fds, NULL, NULL, &tv);
}

// Arm a one-shot timer: cb_timer(arg) at the first walk interval ms from now.
static int after(int interval, cb_timer_t cb_timer, struct conn_rec *arg)
{
    CHECK(interval >= 0);
    CHECK(cb_timer != NULL);
    int id;
    for (id = 0; id < TIMERMAX; id++)
        if (timer[id].cb_timer == NULL)
            break;
    CHECK(id < TIMERMAX && "timer array full");

    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timer[id].cb_timer = cb_timer;
    timer[id].arg = arg;
    // Below 2e9, so it fits the 32-bit long of Windows too.
    long ns = now.tv_nsec + interval % 1000 * 1000000L;
    timer[id].expiry.tv_sec = now.tv_sec + interval / 1000 + ns / 1000000000;
    timer[id].expiry.tv_nsec = ns % 1000000000;
    return id;
}

// Fire every timer that is due, in slot order.  A slot is freed before its
// callback runs, so the callback may arm timers again, itself included.
static void timer_walk(void)
{
    for (int id = 0; id < TIMERMAX; id++) {
        if (timer[id].cb_timer == NULL)
            continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (timer[id].expiry.tv_sec > now.tv_sec ||
            (timer[id].expiry.tv_sec == now.tv_sec && timer[id].expiry.tv_nsec > now.tv_nsec))
            continue;
        struct timer_rec tmp = timer[id];
        memset(&timer[id], 0, sizeof timer[id]);
        CHECK(tmp.cb_timer != NULL);
        tmp.cb_timer(tmp.arg);
    }
}
