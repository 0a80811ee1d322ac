// chat-win-3: TCP chat relay and client, Windows line, stage 3.
//
// One program, two roles, chosen by the first character of the first
// argument.  As a server it listens on a port and relays every chunk one peer
// sends, unchanged, to every other peer.  As a client it connects without
// blocking, copies what arrives to standard output and sends what is typed.
//
// Stage 3 separates the transport from the chat.  A connection record
// carries a read callback, and the handlers call whatever it holds; the chat
// itself (relaying to the other peers, copying from the socket to the
// terminal) lives in two callbacks that main registers.  Connections are
// named by record pointer, as in stage 2.
//
// The Windows line runs the design on Winsock 2 and the console runtime:
// sockets are SOCKET handles, a descriptor set is a count and an array of 64
// handles, enumerated by testing every handle value below FDMAX, and failed
// calls report the Winsock error.  A failed connect shows in the except set
// only, and success not at all.  Built for Linux, winsock_layer.h gives the
// same names the same behaviour.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"
#include "get_in_addr.h"
#include "keyboard.h"
#include "output.h"
#include "winsock_layer.h"
#include "wsa_errors.h"
#include "wsa_relay.h"
#include "wsa_send_all.h"

#define CONNMAX 10       // connection slots
#define TIMERMAX 10      // one-shot timers
#define FDMAX 256        // only socket handles below this are watched or served
#define CHUNK 1460       // bytes moved by one read and forwarded to each other peer
#define BACKLOG 10       // pending connections the listening socket queues
#define TICK 40          // ms the loop waits at most before walking the timers
#define RETRY_DELAY 1000 // ms before an attempt with no address to try is made again
#define TRY_TIMEOUT 5000 // ms a connect may stay pending before it is given up
#define TEXTMAX 80       // bytes kept of the client's host and port

enum { CONN_FREE, CONN_SERVER, CONN_CLIENT };

// Handles what a readable socket brings; 0 or less: it has ended.
struct conn_rec;
typedef int (*cb_read_t)(struct conn_rec *obj, SOCKET fd);

struct conn_rec {
    fd_set fds;             // sockets this connection wants to read
    SOCKET sockfd;          // listening socket of a server, socket of a client
    int connecting;         // a non-blocking connect is pending
    int type;               // CONN_FREE, CONN_SERVER or CONN_CLIENT
    char hostname[TEXTMAX]; // a client's server, for every attempt
    char port[TEXTMAX];     // and port
    struct addrinfo *addrs; // a client's lookup, kept while its addresses are tried
    struct addrinfo *next;  // the address its next connect tries; NULL: a new lookup
    int resolved;           // its name has resolved once: a later failure is passing
    struct timespec round;  // when its last lookup was made
    struct timespec tried;  // when its pending connect began
    int timed;              // its connect timeout timer is armed
    cb_read_t cb_read;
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
static void conn_add_cb(struct conn_rec *obj, cb_read_t cb_read);
[[noreturn]] static void conn_event_loop(void);
static void server_handle(struct conn_rec *obj, SOCKET fd);
static int cb_chat_server_read(struct conn_rec *obj, SOCKET fd);
static void client_reopen(struct conn_rec *obj);
static void client_watch_connect(struct conn_rec *obj);
static void client_timeout(struct conn_rec *obj);
static long long elapsed_ms(const struct timespec *since);
static void client_handle(struct conn_rec *obj, SOCKET fd);
static int cb_chat_client_read(struct conn_rec *obj, SOCKET fd);
static void poll_keyboard(struct conn_rec *obj);
static int after(int interval, cb_timer_t cb_timer, struct conn_rec *arg);
static void timer_walk(void);

int main(int argc, char *argv[])
{
    WSADATA wsadata;
    int rv = WSAStartup(MAKEWORD(2, 2), &wsadata);
    CHECK_EXIT(0 == rv && "WSAStartup");
    // "II" lines must reach a pipe at once; this runtime has no line
    // buffering (_IOLBF buffers fully), so standard output has none.
    setvbuf(stdout, NULL, _IONBF, 0);
    // Received bytes reach standard output unchanged: text mode would turn
    // every "\n" into "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);

    if (argc < 3)
        usage(basename(argv[0]));

    struct conn_rec *obj;
    switch (argv[1][0]) {
    case 'c':
        obj = conn_factory();
        client_open(obj, argv[3], argv[2]);
        conn_add_cb(obj, cb_chat_client_read);
        after(TICK, poll_keyboard, obj);
        break;
    case 's':
        // A log that nobody reads must not stall the relay.
        output_never_blocks();
        obj = conn_factory();
        server_open(obj, argv[2], argv[3]);
        conn_add_cb(obj, cb_chat_server_read);
        break;
    default:
        fprintf(stderr, "EE %s: unexpected argument %s\n", __func__, argv[1]);
        exit(1);
    }
    conn_event_loop();
}

static void usage(const char *name)
{
    fprintf(stderr, "usage server: %s s port hostname\n", name);
    fprintf(stderr, "usage client: %s c hostname port\n", name);
    fprintf(stderr, "example server IPv4: %s s 60000 127.0.0.1\n", name);
    fprintf(stderr, "example client IPv4: %s c 127.0.0.1 60000\n", name);
    fprintf(stderr, "example server IPv6: %s s 60000 ::1\n", name);
    fprintf(stderr, "example client IPv6: %s c ::1 60000\n", name);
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

// Listen on the first address of host and port that can be bound.  This
// line needs the host.
static void server_open(struct conn_rec *obj, const char *port, const char *hostname)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK_EXIT(port != NULL);
    CHECK_SERVER_PORT(port);
    CHECK_EXIT(hostname != NULL);
    printf("II %s: port=%s hostname=%s\n", __func__, port, hostname);

    FD_ZERO(&obj->fds);
    obj->type = CONN_SERVER;

    struct addrinfo hints, *res, *p;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rv = getaddrinfo(hostname, port, &hints, &res);
    if (rv != 0) {
        fprintf(stderr, "EE %s getaddrinfo: %d\n", __func__, rv);
        exit(1);
    }

    int yes = 1;
    for (p = res; p != NULL; p = p->ai_next) {
        obj->sockfd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (obj->sockfd == INVALID_SOCKET) {
            wsa_perror("WW socket");
            continue;
        }
        if (setsockopt(obj->sockfd, SOL_SOCKET, SO_REUSEADDR, (const char *)&yes, sizeof yes) ==
            SOCKET_ERROR) {
            wsa_perror("WW setsockopt SO_REUSEADDR");
            closesocket(obj->sockfd);
            continue;
        }
        if (bind(obj->sockfd, p->ai_addr, p->ai_addrlen) == SOCKET_ERROR) {
            wsa_perror("WW bind");
            closesocket(obj->sockfd);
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
    printf("II %s: listen on socket %llu\n", __func__, obj->sockfd);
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
    // The runtime's bounded copy would leave a text too long for its field
    // empty, the local host or port 0: such a text is refused instead.
    CHECK_FITS("port", port, sizeof obj->port);
    CHECK_FITS("hostname", hostname, sizeof obj->hostname);
    strcpy_s(obj->port, sizeof obj->port, port);
    strcpy_s(obj->hostname, sizeof obj->hostname, hostname);
    // Every attempt resolves the port as it is kept.
    CHECK_PORT(obj->port);
    client_open1(obj);
}

// One attempt: start a non-blocking connect to the next address of the
// stored host and port that takes one, resolving them again once every
// address of the last lookup has been tried.  The socket is read from the
// attempt on; a failed connect shows in the except set.  Only a name that
// never resolved ends the program: a lookup that fails later, or no address
// that takes a connect (no network), is a failed attempt, tried again after
// a pause.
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
            fprintf(stderr, "EE %s getaddrinfo: %d\n", __func__, rv);
            exit(1);
        }
        if (rv != 0) {
            fprintf(stderr, "WW %s getaddrinfo: %d\n", __func__, rv);
            obj->connecting = 0;
            after(RETRY_DELAY, client_open1, obj);
            return;
        }
        obj->resolved = 1;
        obj->next = obj->addrs;
        clock_gettime(CLOCK_MONOTONIC, &obj->round);
    }

    u_long one = 1;
    struct addrinfo *p;
    for (p = obj->next; p != NULL; p = p->ai_next) {
        obj->sockfd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (obj->sockfd == INVALID_SOCKET) {
            wsa_perror("WW socket");
            continue;
        }
        // A handle the loop would never look at is no use: try the next
        // address as if this one had no socket.
        if (obj->sockfd >= FDMAX) {
            fprintf(stderr, "WW %s: no room for socket %llu, closed\n", __func__, obj->sockfd);
            closesocket(obj->sockfd);
            continue;
        }
        if (ioctlsocket(obj->sockfd, FIONBIO, &one) == SOCKET_ERROR) {
            wsa_perror("WW ioctlsocket FIONBIO ON");
            closesocket(obj->sockfd);
            continue;
        }
        if (connect(obj->sockfd, p->ai_addr, p->ai_addrlen) == SOCKET_ERROR) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                wsa_perror("WW connect");
                closesocket(obj->sockfd);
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
        obj->sockfd = INVALID_SOCKET;
        obj->connecting = 0;
        after(RETRY_DELAY, client_open1, obj);
        return;
    }

    char host[INET6_ADDRSTRLEN];
    inet_ntop(p->ai_family, get_in_addr(p->ai_addr), host, sizeof host);
    // A pending connect that fails moves on to the addresses after this one.
    obj->next = obj->connecting ? p->ai_next : NULL;
    if (obj->next == NULL)
        freeaddrinfo(obj->addrs);

    FD_SET(obj->sockfd, &obj->fds);
    printf("II %s: connect try to %s (%s) port %s socket %llu\n", __func__, obj->hostname, host,
           obj->port, obj->sockfd);
}

// Install the read callback, in place of any earlier one.
static void conn_add_cb(struct conn_rec *obj, cb_read_t cb_read)
{
    CHECK(cb_read != NULL);
    obj->cb_read = cb_read;
}

// Wait at most one tick for any socket of any slot, hand each readable one
// to every slot that owns it, start again the connects that failed, then
// fire the timers that are due.
static void conn_event_loop(void)
{
    for (;;) {
        fd_set readfds, exceptfds;
        FD_ZERO(&readfds);
        FD_ZERO(&exceptfds);
        for (struct conn_rec *obj = conn; obj < &conn[CONNMAX]; obj++) {
            if (obj->type == CONN_FREE)
                continue;
            // The set is a list, not a bit map: every handle value is asked.
            for (SOCKET fd = 0; fd < FDMAX; fd++)
                if (FD_ISSET(fd, &obj->fds))
                    FD_SET(fd, &readfds);
            // Winsock tells of a failed connect here, and of success nowhere.
            if (obj->connecting)
                FD_SET(obj->sockfd, &exceptfds);
        }

        // select() may change the timeout it is given: set it every turn.
        struct timeval tv = {0, TICK * 1000};
        // A client between attempts may have no socket, and Winsock
        // refuses a wait on nothing: the tick is slept instead.
        int rv = 0;
        if (readfds.fd_count == 0 && exceptfds.fd_count == 0)
            Sleep(TICK);
        else
            rv = select(FDMAX, &readfds, NULL, &exceptfds, &tv);
        if (rv == SOCKET_ERROR && WSAGetLastError() != WSAEINTR) {
            wsa_perror("EE select");
            exit(1);
        }
        if (rv > 0) {
            for (SOCKET fd = 0; fd < FDMAX; fd++) {
                if (!FD_ISSET(fd, &readfds))
                    continue;
                // The slot's own set is read again here: a handler may have
                // dropped this socket from it during this turn.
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
                if (obj->type != CONN_FREE && obj->sockfd != INVALID_SOCKET &&
                    FD_ISSET(obj->sockfd, &exceptfds))
                    client_reopen(obj);
        }
        timer_walk();
    }
}

// The listening socket takes a new peer, named by its numeric address; any
// other socket is a peer for the read callback, or one that has gone.
static void server_handle(struct conn_rec *obj, SOCKET fd)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK(fd < FDMAX);

    if (fd == obj->sockfd) {
        struct sockaddr_storage addr;
        int addrlen = sizeof addr;
        SOCKET newfd = accept(obj->sockfd, (struct sockaddr *)&addr, &addrlen);
        if (newfd == INVALID_SOCKET) {
            wsa_perror("WW accept");
            return;
        }
        // A handle the loop never asks about, or one the full set would
        // silently refuse, is not recorded.
        int room = newfd < FDMAX && obj->fds.fd_count < FD_SETSIZE;
        if (room)
            FD_SET(newfd, &obj->fds);

        char host[INET6_ADDRSTRLEN];
        inet_ntop(addr.ss_family, get_in_addr((struct sockaddr *)&addr), host, sizeof host);
        printf("II %s: new connection %s on socket %llu\n", __func__, host, newfd);

        // The set cannot hold it: say so and let it go.
        if (!room) {
            fprintf(stderr, "WW %s: no room for socket %llu, closed\n", __func__, newfd);
            closesocket(newfd);
            return;
        }
        // The relay never blocks in a send: it waits for a peer that takes
        // nothing a while, then drops it.
        u_long one = 1;
        if (ioctlsocket(newfd, FIONBIO, &one) == SOCKET_ERROR)
            wsa_perror("WW ioctlsocket FIONBIO ON");
        return;
    }

    CHECK(obj->cb_read != NULL);
    // The peer if it has ended, else every peer the forward dropped for not
    // reading, leaves the same way.
    SOCKET gone = obj->cb_read(obj, fd) > 0 ? wsa_relay_dropped() : fd;
    for (; gone != INVALID_SOCKET; gone = wsa_relay_dropped()) {
        printf("II %s: connection closed on socket %llu\n", __func__, gone);
        wsa_relay_forget(gone);
        closesocket(gone);
        FD_CLR(gone, &obj->fds);
    }
}

// The server's chat: relay one chunk from fd to every other peer, in handle
// order.
static int cb_chat_server_read(struct conn_rec *obj, SOCKET fd)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK(fd < FDMAX);

    char buf[CHUNK];
    int readbytes = recv(fd, buf, sizeof buf, 0);
    if (readbytes <= 0)
        return readbytes;

    wsa_relay_begin(buf, readbytes);
    for (SOCKET d = 0; d < FDMAX; d++) {
        if (!FD_ISSET(d, &obj->fds) || d == obj->sockfd || d == fd)
            continue;
        wsa_relay_send(d);
    }
    // Those that could not take it all at once are waited for together.
    wsa_relay_end();
    return readbytes;
}

// A readable socket.  Data on it means the connect went through.  Its end,
// or a failed read, is warned about with the socket's pending error and
// leads to a new attempt.
static void client_handle(struct conn_rec *obj, SOCKET fd)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK(fd < FDMAX);
    CHECK(obj->cb_read != NULL);

    if (obj->cb_read(obj, fd) > 0) {
        obj->connecting = 0;
        // Connected: the addresses left of the lookup are not needed.
        if (obj->next != NULL) {
            freeaddrinfo(obj->addrs);
            obj->next = NULL;
        }
        return;
    }

    int error = 0;
    int len = sizeof error;
    int rv = getsockopt(obj->sockfd, SOL_SOCKET, SO_ERROR, (char *)&error, &len);
    CHECK_EXIT(0 == rv && "getsockopt SOL_SOCKET SO_ERROR");
    fprintf(stderr, "WW %s: connect fail to %s port %s socket %llu rv %d: %s\n", __func__,
            obj->hostname, obj->port, obj->sockfd, rv, wsa_strerror(error));
    client_reopen(obj);
}

// Drop the socket and try again: the next address of the lookup at once,
// and a new lookup at once too unless the last was made less than a second
// ago; then the rest of that second is waited out, so that a server that
// takes every connection and drops it meets no hot loop of tries.  Until
// the next attempt the client has no socket, and the loop sleeps its ticks.
static void client_reopen(struct conn_rec *obj)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    closesocket(obj->sockfd);
    FD_CLR(obj->sockfd, &obj->fds);
    obj->sockfd = INVALID_SOCKET;
    obj->connecting = 0;
    long long since = elapsed_ms(&obj->round);
    if (obj->next == NULL && since < RETRY_DELAY)
        after(RETRY_DELAY - since, client_open1, obj);
    else
        client_open1(obj);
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
// given up as a refused one is, and the next address tried at once.  Winsock
// tells of a connect that went through nowhere the loop looks: a writable
// socket has connected.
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
    fd_set writefds;
    FD_ZERO(&writefds);
    FD_SET(obj->sockfd, &writefds);
    struct timeval tv = {0, 0};
    int rv = select(FDMAX, NULL, &writefds, NULL, &tv);
    if (rv > 0)
        return;
    fprintf(stderr, "WW %s: connect fail to %s port %s socket %llu rv %d: %s\n", __func__,
            obj->hostname, obj->port, obj->sockfd, rv, wsa_strerror(WSAETIMEDOUT));
    client_reopen(obj);
}

// Milliseconds from since until now.
static long long elapsed_ms(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000LL + (now.tv_nsec - since->tv_nsec) / 1000000;
}

// The client's chat: copy one receive to standard output.
static int cb_chat_client_read(struct conn_rec *obj, SOCKET fd)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    CHECK(fd < FDMAX);

    char buf[CHUNK];
    int readbytes = recv(fd, buf, sizeof buf, 0);
    if (readbytes >= 1) {
        int writebytes = fwrite(buf, 1, readbytes, stdout);
        // Standard output is unbuffered: the bytes are out now, newline or
        // not.  fwrite may count a failed write as whole; the stream's error
        // flag tells the truth.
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
        wsa_send_all(obj->sockfd, buf, len, stdout);
    }
    after(TICK, poll_keyboard, obj);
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
