// chat-nix-4: TCP chat relay and client, native line, stage 4.
//
// One program, two roles, chosen by the first character of the first
// argument.  As a server it listens on a port and relays every chunk one peer
// sends, unchanged, to every other peer.  As a client it connects without
// blocking, copies what arrives to standard output and sends what is typed.
//
// Stage 4 is the first object-based stage.  The connection record of stage 2
// becomes the class CONN: its operations are member functions acting on
// this, and the table-wide ones (the factory, the event loop) are static
// members.  The timer table's operations become static members of TIMER.
// A CONN is still a server or a client by its kind field.

#define CHECK_SIGNATURE // report functions by their full signatures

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
#include "lookup.h"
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

class CONN
{
  public:
    CONN();
    static CONN *factory();
    [[noreturn]] static void event_loop();
    static void client_open1_(void *obj);
    static void client_timeout_(void *obj);

    void client_open(const char *port_, const char *hostname_);
    void server_open(const char *port, const char *hostname);
    void add_fd(int fd);

  private:
    void client_open1();
    void client_connect();
    void client_handle(int fd);
    void client_reopen();
    void client_watch_connect();
    void client_timeout();
    int cb_client_read(int fd);
    void server_handle(int fd);
    int cb_server_read(int fd);

    fd_set fds;                       // descriptors this connection wants to read
    int sockfd;                       // listening socket of a server, socket of a client
    int connecting;                   // a non-blocking connect is pending
    int type;                         // CONN_FREE, CONN_SERVER or CONN_CLIENT
    char hostname[TEXTMAX];           // a client's server, for every attempt
    char port[TEXTMAX];               // and port
    struct addrinfo *addrs = nullptr; // a client's lookup, kept while its addresses are tried
    struct addrinfo *next = nullptr;  // the address its next connect tries; nullptr: a new lookup
    int resolved = 0;                 // its name has resolved once: a later failure is passing
    struct timespec tried = {};       // when its pending connect began
    int timed = 0;                    // its connect timeout timer is armed
};

typedef void (*cb_timer_t)(void *arg);

class TIMER
{
  public:
    static int after(int interval, cb_timer_t cb_timer, void *arg);
    static void walk();

  private:
    cb_timer_t cb_timer; // nullptr: the slot is free
    void *arg;
    struct timespec expiry;
};

static CONN conn[CONNMAX];
static TIMER timer[TIMERMAX]; // zero at start: every slot free

[[noreturn]] static void usage(const char *name);
static long long elapsed_ms(const struct timespec *since);

int main(int argc, char *argv[])
{
    // A write to a peer that has gone must fail with EPIPE, not kill us.
    signal(SIGPIPE, SIG_IGN);
    // "II" lines must reach a pipe at once, not sit in a buffer.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // No socket may take a closed standard stream's number, and a server
    // out of descriptors needs one in reserve to turn a waiting peer away.
    reserve_descriptors();

    if (argc < 3)
        usage(basename(argv[0]));

    CONN *obj;
    switch (argv[1][0]) {
    case 'c':
        obj = CONN::factory();
        obj->client_open(argv[3], argv[2]);
        obj->add_fd(0);
        break;
    case 's':
        // A log that nobody reads must not stall the relay.
        output_never_blocks();
        obj = CONN::factory();
        obj->server_open(argv[2], argv[3]);
        break;
    default:
        fprintf(stderr, "EE %s: unexpected argument %s\n", __PRETTY_FUNCTION__, argv[1]);
        exit(1);
    }
    CONN::event_loop();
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

CONN::CONN() : sockfd(-1), connecting(0), type(CONN_FREE)
{
    FD_ZERO(&fds);
}

// The first free object.  It stays free until an open sets its kind.
CONN *CONN::factory()
{
    for (CONN *obj = conn; obj < &conn[CONNMAX]; obj++)
        if (obj->type == CONN_FREE)
            return obj;
    CHECK(0 && "conn array full");
    return nullptr;
}

// Listen on the first address of host and port that can be bound; without a
// host, on the wildcard address.
void CONN::server_open(const char *port, const char *hostname)
{
    CHECK_EXIT(port != nullptr);
    CHECK_SERVER_PORT(port);
    printf("II %s: port=%s hostname=%s\n", __PRETTY_FUNCTION__, port,
           hostname ? hostname : "(null)");

    FD_ZERO(&fds);
    type = CONN_SERVER;

    struct addrinfo hints, *res, *p;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rv = getaddrinfo(hostname, port, &hints, &res);
    if (rv != 0) {
        fprintf(stderr, "EE %s getaddrinfo: %s\n", __PRETTY_FUNCTION__, gai_strerror(rv));
        exit(1);
    }

    int yes = 1;
    for (p = res; p != nullptr; p = p->ai_next) {
        sockfd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (sockfd == -1) {
            perror("WW socket");
            continue;
        }
        if (setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == -1) {
            perror("WW setsockopt SO_REUSEADDR");
            close(sockfd);
            continue;
        }
        if (bind(sockfd, p->ai_addr, p->ai_addrlen) == -1) {
            perror("WW bind");
            close(sockfd);
            continue;
        }
        break;
    }
    // The list goes whether or not a socket was bound.
    freeaddrinfo(res);
    CHECK_EXIT(p != nullptr && "bind");

    rv = listen(sockfd, BACKLOG);
    CHECK_EXIT(0 == rv && "listen");
    FD_SET(sockfd, &fds);
    printf("II %s: listen on socket %d\n", __PRETTY_FUNCTION__, sockfd);
}

// Keep host and port for every attempt to come, and make the first.
void CONN::client_open(const char *port_, const char *hostname_)
{
    CHECK_EXIT(port_ != nullptr);
    CHECK(hostname_ != nullptr);
    printf("II %s: port=%s hostname=%s\n", __PRETTY_FUNCTION__, port_, hostname_);

    FD_ZERO(&fds);
    type = CONN_CLIENT;
    strcpy_s(port, sizeof port, port_);
    strcpy_s(hostname, sizeof hostname, hostname_);
    // Every attempt resolves the port as it is kept.
    CHECK_PORT(port);
    client_open1();
}

// One attempt: start a non-blocking connect to the next address of the
// stored host and port that takes one, resolving them again once every
// address of the last lookup has been tried.  Its end is seen by the loop
// in the write set.  Only a name that never resolved ends the program: a
// lookup that fails later, or no address that takes a connect (no network),
// is a failed attempt, tried again after the pause.
void CONN::client_open1()
{
    int rv;
    if (next == nullptr) {
        struct addrinfo hints;
        memset(&hints, 0, sizeof hints);
        hints.ai_socktype = SOCK_STREAM;
        rv = getaddrinfo(hostname, port, &hints, &addrs);
        if (rv != 0 && !resolved) {
            fprintf(stderr, "EE %s getaddrinfo: %s\n", __PRETTY_FUNCTION__, gai_strerror(rv));
            exit(1);
        }
        if (rv != 0) {
            fprintf(stderr, "WW %s getaddrinfo: %s\n", __PRETTY_FUNCTION__, gai_strerror(rv));
            TIMER::after(REOPEN_DELAY, client_open1_, this);
            return;
        }
        resolved = 1;
        next = addrs;
    }

    int on = 1;
    struct addrinfo *p;
    for (p = next; p != nullptr; p = p->ai_next) {
        sockfd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (sockfd == -1) {
            perror("WW socket");
            continue;
        }
        if (ioctl(sockfd, FIONBIO, &on) == -1) {
            perror("WW ioctl FIONBIO ON");
            close(sockfd);
            continue;
        }
        if (connect(sockfd, p->ai_addr, p->ai_addrlen) == -1) {
            if (errno != EINPROGRESS) {
                perror("WW connect");
                close(sockfd);
                continue;
            }
            connecting = 1;
            client_watch_connect();
        }
        break;
    }
    if (p == nullptr) {
        freeaddrinfo(addrs);
        next = nullptr;
        sockfd = -1;
        TIMER::after(REOPEN_DELAY, client_open1_, this);
        return;
    }

    char host[NI_MAXHOST];
    rv = reverse_lookup(p->ai_addr, p->ai_addrlen, host, sizeof host, 0);
    // No name server, or no descriptor left to ask one: the number will do.
    if (rv != 0) {
        fprintf(stderr, "WW getnameinfo: %s\n", gai_strerror(rv));
        rv = reverse_lookup(p->ai_addr, p->ai_addrlen, host, sizeof host, NI_NUMERICHOST);
    }
    CHECK_EXIT(0 == rv && "getnameinfo");
    // A pending connect that fails moves on to the addresses after this one.
    next = connecting ? p->ai_next : nullptr;
    if (next == nullptr)
        freeaddrinfo(addrs);

    // Connected at once: read it from the next turn on.  A pending socket
    // joins the set when its connect completes.
    if (!connecting)
        FD_SET(sockfd, &fds);
    printf("II %s: connect try to %s (%s) port %s socket %d\n", __PRETTY_FUNCTION__, hostname, host,
           port, sockfd);
}

void CONN::add_fd(int fd)
{
    CHECK(fd >= 0 && fd < FDMAX);
    FD_SET(fd, &fds);
}

// Wait at most one tick for any descriptor of any slot, hand each readable
// one to every slot that owns it, finish the pending connects that became
// writable, then fire the timers that are due.
void CONN::event_loop()
{
    for (;;) {
        fd_set readfds, writefds;
        FD_ZERO(&readfds);
        FD_ZERO(&writefds);
        for (CONN *obj = conn; obj < &conn[CONNMAX]; obj++) {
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
        int rv = select(FDMAX, &readfds, &writefds, nullptr, &tv);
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
                for (CONN *obj = conn; obj < &conn[CONNMAX]; obj++) {
                    if (!FD_ISSET(fd, &obj->fds))
                        continue;
                    if (obj->type == CONN_SERVER)
                        obj->server_handle(fd);
                    else if (obj->type == CONN_CLIENT)
                        obj->client_handle(fd);
                }
            }

            for (CONN *obj = conn; obj < &conn[CONNMAX]; obj++)
                if (obj->type != CONN_FREE && obj->sockfd != -1 && FD_ISSET(obj->sockfd, &writefds))
                    obj->client_connect();
        }
        TIMER::walk();
    }
}

// The listening socket takes a new peer, named by the resolver's reverse
// lookup; any other descriptor is a peer with something to relay, or one
// that has gone.
void CONN::server_handle(int fd)
{
    CHECK(fd >= 0 && fd < FDMAX);

    if (fd == sockfd) {
        struct sockaddr_storage addr;
        socklen_t addrlen = sizeof addr;
        int newfd = accept(sockfd, (struct sockaddr *)&addr, &addrlen);
        if (newfd == -1) {
            // Out of descriptors, the peer would stay queued and the loop spin.
            shed_waiting_peer(sockfd);
            perror("WW accept");
            return;
        }
        if (newfd < FDMAX)
            FD_SET(newfd, &fds);

        char host[NI_MAXHOST];
        int rv = reverse_lookup((struct sockaddr *)&addr, sizeof addr, host, sizeof host, 0);
        // No name server, or no descriptor left to ask one: the number will do.
        if (rv != 0) {
            fprintf(stderr, "WW getnameinfo: %s\n", gai_strerror(rv));
            rv = reverse_lookup((struct sockaddr *)&addr, sizeof addr, host, sizeof host,
                                NI_NUMERICHOST);
        }
        CHECK_EXIT(0 == rv && "getnameinfo");
        printf("II %s: new connection %s on socket %d\n", __PRETTY_FUNCTION__, host, newfd);

        // The set cannot hold it: say so and let it go.
        if (newfd >= FDMAX) {
            fprintf(stderr, "WW %s: no room for socket %d, closed\n", __PRETTY_FUNCTION__, newfd);
            close(newfd);
        }
        return;
    }

    // The peer if it has ended, else every peer the forward dropped for not
    // reading, leaves the same way.
    int gone = cb_server_read(fd) > 0 ? relay_dropped() : fd;
    for (; gone != -1; gone = relay_dropped()) {
        printf("II %s: connection closed on socket %d\n", __PRETTY_FUNCTION__, gone);
        relay_forget(gone);
        close(gone);
        FD_CLR(gone, &fds);
    }
}

// Relay one chunk from fd to every other peer, in descriptor order.
int CONN::cb_server_read(int fd)
{
    CHECK(fd >= 0 && fd < FDMAX);

    char buf[CHUNK];
    int readbytes = read(fd, buf, sizeof buf);
    if (readbytes <= 0)
        return readbytes;

    relay_begin(buf, readbytes);
    for (int d = 0; d < FDMAX; d++) {
        if (!FD_ISSET(d, &fds) || d == sockfd || d == fd)
            continue;
        relay_send(d);
    }
    // Those that could not take it all at once are waited for together.
    relay_end();
    return readbytes;
}

// A pending connect has ended: the socket joins the set, or the client
// moves on to the next address or, after the last, tries again later.
void CONN::client_connect()
{
    connecting = 0;

    int error = 0;
    socklen_t len = sizeof error;
    int rv = getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &len);
    CHECK_EXIT(0 == rv && "getsockopt SOL_SOCKET SO_ERROR");
    // A retry to a free port may be handed that port as its own: connected
    // to itself, it has found no server.
    if (error == 0 && drop_self_connection(sockfd))
        error = ECONNREFUSED;
    if (error != 0) {
        fprintf(stderr, "WW %s: connect fail to %s port %s socket %d: %s\n", __PRETTY_FUNCTION__,
                hostname, port, sockfd, strerror(error));
        client_reopen();
        return;
    }
    // Connected: the addresses left of the lookup are not needed.
    if (next != nullptr) {
        freeaddrinfo(addrs);
        next = nullptr;
    }
    FD_SET(sockfd, &fds);
    printf("II %s: connect success to %s port %s socket %d\n", __PRETTY_FUNCTION__, hostname, port,
           sockfd);
}

// A readable socket or standard input.  The end of the connection, or a
// failed read, is warned about with the socket's pending error and leads to
// a new attempt; the end of standard input only stops it being watched.
void CONN::client_handle(int fd)
{
    CHECK(fd >= 0 && fd < FDMAX);

    int readbytes = cb_client_read(fd);
    // Nothing to read (EAGAIN) is no end: send_all, waiting for room for a
    // typed line, may have passed on what the loop saw waiting here.
    if (readbytes > 0 || (readbytes == -1 && errno == EAGAIN))
        return;
    if (fd == 0) {
        // Nothing more will be typed; what the server sends still comes.
        FD_CLR(0, &fds);
        return;
    }

    int error = 0;
    socklen_t len = sizeof error;
    int rv = getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &len);
    CHECK_EXIT(0 == rv && "getsockopt SOL_SOCKET SO_ERROR");
    fprintf(stderr, "WW %s: connect fail to %s port %s socket %d rv %d: %s\n", __PRETTY_FUNCTION__,
            hostname, port, sockfd, rv, strerror(error));
    client_reopen();
}

// Drop the socket and try the next address of the lookup at once, or, when
// every one has failed, again after a pause.  Until then the client has no
// socket, so the loop can report nothing for it.
void CONN::client_reopen()
{
    close(sockfd);
    FD_CLR(sockfd, &fds);
    sockfd = -1;
    if (next != nullptr)
        client_open1();
    else
        TIMER::after(REOPEN_DELAY, client_open1_, this);
}

// The timer's way back into a member: the argument is the connection.
void CONN::client_open1_(void *obj)
{
    CHECK(obj >= &conn[0] && obj < &conn[CONNMAX]);
    static_cast<CONN *>(obj)->client_open1();
}

// A connect has begun: note when, and watch it with the client's one
// timeout timer, armed now unless it is armed already (it then re-arms
// itself for the rest of this connect's time), so the timer table never
// fills however many connects are refused at once.
void CONN::client_watch_connect()
{
    clock_gettime(CLOCK_MONOTONIC, &tried);
    if (!timed) {
        timed = 1;
        TIMER::after(TRY_TIMEOUT, client_timeout_, this);
    }
}

// Timer callback: a connect still pending TRY_TIMEOUT after it began is
// given up as a refused one is, and the next address tried at once.
void CONN::client_timeout()
{
    timed = 0;
    if (!connecting)
        return;
    long long left = TRY_TIMEOUT - elapsed_ms(&tried);
    if (left > 0) {
        timed = 1;
        TIMER::after(left, client_timeout_, this);
        return;
    }
    connecting = 0;
    fprintf(stderr, "WW %s: connect fail to %s port %s socket %d: %s\n", __PRETTY_FUNCTION__,
            hostname, port, sockfd, strerror(ETIMEDOUT));
    client_reopen();
}

// The timer's way back into client_timeout: the argument is the connection.
void CONN::client_timeout_(void *obj)
{
    CHECK(obj != nullptr);
    static_cast<CONN *>(obj)->client_timeout();
}

// Milliseconds from since until now.
static long long elapsed_ms(const struct timespec *since)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since->tv_sec) * 1000LL + (now.tv_nsec - since->tv_nsec) / 1000000;
}

// Copy one read: standard input to the socket, the socket to standard
// output (descriptor 1, past the stdio buffer of the "II" lines).
int CONN::cb_client_read(int fd)
{
    CHECK(fd >= 0 && fd < FDMAX);

    char buf[CHUNK];
    int readbytes = read(fd, buf, sizeof buf);
    if (readbytes >= 1 && fd == 0) {
        // send_all waits for room for the typed bytes and shows what arrives meanwhile.
        // Typed while there is no connection, or as it is lost, they are
        // dropped: the client goes on to its next attempt.
        errno = ENOTCONN;
        if (sockfd == -1 || send_all(sockfd, buf, readbytes, stdout) != readbytes)
            perror("WW send");
    } else if (readbytes >= 1) {
        int writebytes = write(1, buf, readbytes);
        CHECK_EXIT(writebytes == readbytes && "write");
    }
    return readbytes;
}

// Arm a one-shot timer: cb_timer(arg) at the first walk interval ms from now.
int TIMER::after(int interval, cb_timer_t cb_timer, void *arg)
{
    CHECK(interval >= 0);
    CHECK(cb_timer != nullptr);
    int id;
    for (id = 0; id < TIMERMAX; id++)
        if (timer[id].cb_timer == nullptr)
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
void TIMER::walk()
{
    for (int id = 0; id < TIMERMAX; id++) {
        if (timer[id].cb_timer == nullptr)
            continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (timer[id].expiry.tv_sec > now.tv_sec ||
            (timer[id].expiry.tv_sec == now.tv_sec && timer[id].expiry.tv_nsec > now.tv_nsec))
            continue;
        TIMER tmp = timer[id];
        timer[id] = TIMER();
        CHECK(tmp.cb_timer != nullptr);
        tmp.cb_timer(tmp.arg);
    }
}
