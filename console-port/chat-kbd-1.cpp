// chat-kbd-1: TCP chat relay and client, console-port line, stage 1.
//
// One program, two roles, chosen by the first character of the first
// argument.  As a server it listens on a port and relays every chunk one peer
// sends, unchanged, to every other peer.  As a client it connects without
// blocking, copies what arrives to standard output and sends what is typed.
//
// Stage 1 keeps the free functions over one global table of connection
// records and a connection named by its slot index.  It adds time: a table
// of one-shot timers walked after every wait of at most 40 ms, a client that
// stores its host and port, gives up a connect still pending after 5000 ms,
// and connects again 5000 ms after a failed or lost connection, and a
// keyboard poll that is itself a timer, renewed every 40 ms.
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

typedef void (*cb_timer_t)(int id);

struct timer_rec {
    cb_timer_t cb_timer; // NULL: the slot is free
    int arg;
    struct timespec expiry;
};

static struct conn_rec conn[CONNMAX];
static struct timer_rec timer[TIMERMAX];

[[noreturn]] static void usage(const char *name);
static int conn_factory(void);
static void server_open(int id, const char *port, const char *hostname);
static void client_open(int id, const char *port, const char *hostname);
static void client_open1(int id);
[[noreturn]] static void conn_event_loop(void);
static void server_handle(int id, int fd);
static int cb_server_read(int id, int fd);
static void client_connect(int id);
static void client_reopen(int id);
static void client_watch_connect(int id);
static void client_timeout(int id);
static long long elapsed_ms(const struct timespec *since);
static void client_handle(int id, int fd);
static int cb_client_read(int id, int fd);
static void poll_keyboard(int id);
static int _kbhit(void);
static int after(int interval, cb_timer_t cb_timer, int arg);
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

    int id;
    switch (argv[1][0]) {
    case 'c':
        id = conn_factory();
        client_open(id, argv[3], argv[2]);
        after(TICK, poll_keyboard, id);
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

// Keep host and port for every attempt to come, and make the first.
static void client_open(int id, const char *port, const char *hostname)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK_EXIT(port != NULL);
    CHECK(hostname != NULL);
    printf("II %s: port=%s hostname=%s\n", __func__, port, hostname);

    FD_ZERO(&conn[id].fds);
    conn[id].type = CONN_CLIENT;
    strcpy_s(conn[id].port, sizeof conn[id].port, port);
    strcpy_s(conn[id].hostname, sizeof conn[id].hostname, hostname);
    // Every attempt resolves the port as it is kept.
    CHECK_PORT(conn[id].port);
    client_open1(id);
}

// One attempt: start a non-blocking connect to the next address of the
// stored host and port that takes one, resolving them again once every
// address of the last lookup has been tried.  Its end is seen by the loop
// in the write set.  Only a name that never resolved ends the program: a
// lookup that fails later, or no address that takes a connect (no network),
// is a failed attempt, tried again after the pause.
static void client_open1(int id)
{
    CHECK(id >= 0 && id < CONNMAX);

    int rv;
    if (conn[id].next == NULL) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        rv = getaddrinfo(conn[id].hostname, conn[id].port, &hints, &conn[id].addrs);
        if (rv != 0 && !conn[id].resolved) {
            fprintf(stderr, "EE %s getaddrinfo: %s\n", __func__, gai_strerror(rv));
            exit(1);
        }
        if (rv != 0) {
            fprintf(stderr, "WW %s getaddrinfo: %s\n", __func__, gai_strerror(rv));
            after(REOPEN_DELAY, client_open1, id);
            return;
        }
        conn[id].resolved = 1;
        conn[id].next = conn[id].addrs;
    }

    int on = 1;
    struct addrinfo *p;
    for (p = conn[id].next; p != NULL; p = p->ai_next) {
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
            client_watch_connect(id);
        }
        break;
    }
    if (p == NULL) {
        freeaddrinfo(conn[id].addrs);
        conn[id].next = NULL;
        conn[id].sockfd = -1;
        after(REOPEN_DELAY, client_open1, id);
        return;
    }

    char host[INET6_ADDRSTRLEN];
    inet_ntop(p->ai_family, get_in_addr(p->ai_addr), host, sizeof host);
    // A pending connect that fails moves on to the addresses after this one.
    conn[id].next = conn[id].connecting ? p->ai_next : NULL;
    if (conn[id].next == NULL)
        freeaddrinfo(conn[id].addrs);

    // Connected at once: read it from the next turn on.  A pending socket
    // joins the set when its connect completes.
    if (!conn[id].connecting)
        FD_SET(conn[id].sockfd, &conn[id].fds);
    printf("II %s: connect try to %s (%s) port %s socket %d\n", __func__, conn[id].hostname, host,
           conn[id].port, conn[id].sockfd);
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
        for (int id = 0; id < CONNMAX; id++) {
            if (conn[id].type == CONN_FREE)
                continue;
            for (int fd = 0; fd < FDMAX; fd++)
                if (FD_ISSET(fd, &conn[id].fds))
                    FD_SET(fd, &readfds);
            if (conn[id].connecting)
                FD_SET(conn[id].sockfd, &writefds);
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
        timer_walk();
    }
}

// The listening socket takes a new peer, named by its numeric address; any
// other descriptor is a peer with something to relay, or one that has gone.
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
    int readbytes = recv(fd, buf, sizeof buf, 0);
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

// A pending connect has ended: the socket joins the set, or the client
// moves on to the next address or, after the last, tries again later.
static void client_connect(int id)
{
    CHECK(id >= 0 && id < CONNMAX);
    conn[id].connecting = 0;

    int error = 0;
    socklen_t len = sizeof error;
    int rv = getsockopt(conn[id].sockfd, SOL_SOCKET, SO_ERROR, &error, &len);
    CHECK_EXIT(0 == rv && "getsockopt SOL_SOCKET SO_ERROR");
    // A retry to a free port may be handed that port as its own: connected
    // to itself, it has found no server.
    if (error == 0 && drop_self_connection(conn[id].sockfd))
        error = ECONNREFUSED;
    if (error != 0) {
        fprintf(stderr, "WW %s: connect fail to %s port %s socket %d: %s\n", __func__,
                conn[id].hostname, conn[id].port, conn[id].sockfd, strerror(error));
        client_reopen(id);
        return;
    }
    // Connected: the addresses left of the lookup are not needed.
    if (conn[id].next != NULL) {
        freeaddrinfo(conn[id].addrs);
        conn[id].next = NULL;
    }
    FD_SET(conn[id].sockfd, &conn[id].fds);
    printf("II %s: connect success to %s port %s socket %d\n", __func__, conn[id].hostname,
           conn[id].port, conn[id].sockfd);
}

// A readable socket.  The end of the connection, or a failed read, is warned
// about with the socket's pending error and leads to a new attempt.
static void client_handle(int id, int fd)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK(fd >= 0 && fd < FDMAX);

    if (cb_client_read(id, fd) > 0)
        return;

    int error = 0;
    socklen_t len = sizeof error;
    int rv = getsockopt(conn[id].sockfd, SOL_SOCKET, SO_ERROR, &error, &len);
    CHECK_EXIT(0 == rv && "getsockopt SOL_SOCKET SO_ERROR");
    fprintf(stderr, "WW %s: connect fail to %s port %s socket %d rv %d: %s\n", __func__,
            conn[id].hostname, conn[id].port, conn[id].sockfd, rv, strerror(error));
    client_reopen(id);
}

// Drop the socket and try the next address of the lookup at once, or, when
// every one has failed, again after a pause.  Until then the client has no
// socket, so the loop can report nothing for it.
static void client_reopen(int id)
{
    CHECK(id >= 0 && id < CONNMAX);
    close(conn[id].sockfd);
    FD_CLR(conn[id].sockfd, &conn[id].fds);
    conn[id].sockfd = -1;
    if (conn[id].next != NULL)
        client_open1(id);
    else
        after(REOPEN_DELAY, client_open1, id);
}

// A connect has begun: note when, and watch it with the client's one
// timeout timer, armed now unless it is armed already (it then re-arms
// itself for the rest of this connect's time), so the timer table never
// fills however many connects are refused at once.
static void client_watch_connect(int id)
{
    CHECK(id >= 0 && id < CONNMAX);
    clock_gettime(CLOCK_MONOTONIC, &conn[id].tried);
    if (!conn[id].timed) {
        conn[id].timed = 1;
        after(TRY_TIMEOUT, client_timeout, id);
    }
}

// Timer callback: a connect still pending TRY_TIMEOUT after it began is
// given up as a refused one is, and the next address tried at once.
static void client_timeout(int id)
{
    CHECK(id >= 0 && id < CONNMAX);
    conn[id].timed = 0;
    if (!conn[id].connecting)
        return;
    long long left = TRY_TIMEOUT - elapsed_ms(&conn[id].tried);
    if (left > 0) {
        conn[id].timed = 1;
        after(left, client_timeout, id);
        return;
    }
    conn[id].connecting = 0;
    fprintf(stderr, "WW %s: connect fail to %s port %s socket %d: %s\n", __func__,
            conn[id].hostname, conn[id].port, conn[id].sockfd, strerror(ETIMEDOUT));
    client_reopen(id);
}

// Milliseconds from since until now.
static long long elapsed_ms(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000LL + (now.tv_nsec - since->tv_nsec) / 1000000;
}

// Copy one receive to standard output.
static int cb_client_read(int id, int fd)
{
    CHECK(id >= 0 && id < CONNMAX);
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
static void poll_keyboard(int id)
{
    CHECK(id >= 0 && id < CONNMAX);
    if (_kbhit() || keyboard_rest()) {
        char buf[CHUNK];
        int len;
        char *rv = read_keyboard(buf, sizeof buf, &len);
        CHECK_EXIT(rv != NULL);
        send_all(conn[id].sockfd, buf, len, stdout);
    }
    after(TICK, poll_keyboard, id);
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
static int after(int interval, cb_timer_t cb_timer, int arg)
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
