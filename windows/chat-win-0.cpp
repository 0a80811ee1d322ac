// chat-win-0: TCP chat relay and client, Windows line, stage 0.
//
// One program, two roles, chosen by the first character of the first
// argument.  As a server it listens on a port and relays every chunk one peer
// sends, unchanged, to every other peer.  As a client it connects without
// blocking, copies what arrives to standard output and sends what is typed.
//
// Stage 0 is the plainest arrangement of the core: free functions over one
// global table of connection records, a connection named by its slot index,
// the keyboard tested after every wait with the console runtime's _kbhit,
// and no timers.  A client whose connection breaks ends the program.
//
// The Windows line runs the design on Winsock 2 and the console runtime:
// sockets are SOCKET handles, a descriptor set is a count and an array of 64
// handles, enumerated by testing every handle value below FDMAX, and failed
// calls report the Winsock error.  Built for Linux, winsock_layer.h gives the
// same names the same behaviour.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "get_in_addr.h"
#include "keyboard.h"
#include "output.h"
#include "winsock_layer.h"
#include "wsa_errors.h"
#include "wsa_relay.h"
#include "wsa_send_all.h"

#define CONNMAX 10 // connection slots
#define FDMAX 256  // only socket handles below this are watched or served
#define CHUNK 1460 // bytes moved by one read and forwarded to each other peer
#define BACKLOG 10 // pending connections the listening socket queues
#define TICK 40    // ms the loop waits at most before testing the keyboard

enum { CONN_FREE, CONN_SERVER, CONN_CLIENT };

struct conn_rec {
    fd_set fds;    // sockets this connection wants to read
    SOCKET sockfd; // listening socket of a server, socket of a client
    int type;      // CONN_FREE, CONN_SERVER or CONN_CLIENT
};

static struct conn_rec conn[CONNMAX];

[[noreturn]] static void usage(const char *name);
static int conn_factory(void);
static void server_open(int id, const char *port, const char *hostname);
static void client_open(int id, const char *port, const char *hostname);
[[noreturn]] static void conn_event_loop(void);
static void server_handle(int id, SOCKET fd);
static int cb_server_read(int id, SOCKET fd);
static void client_handle(int id, SOCKET fd);
static int cb_client_read(int id, SOCKET fd);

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

    int id;
    switch (argv[1][0]) {
    case 'c':
        id = conn_factory();
        client_open(id, argv[3], argv[2]);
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
    fprintf(stderr, "usage server: %s s port hostname\n", name);
    fprintf(stderr, "usage client: %s c hostname port\n", name);
    fprintf(stderr, "example server IPv4: %s s 60000 127.0.0.1\n", name);
    fprintf(stderr, "example client IPv4: %s c 127.0.0.1 60000\n", name);
    fprintf(stderr, "example server IPv6: %s s 60000 ::1\n", name);
    fprintf(stderr, "example client IPv6: %s c ::1 60000\n", name);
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

// Listen on the first address of host and port that can be bound.  This
// line needs the host.
static void server_open(int id, const char *port, const char *hostname)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK_EXIT(port != NULL);
    CHECK_SERVER_PORT(port);
    CHECK_EXIT(hostname != NULL);
    printf("II %s: port=%s hostname=%s\n", __func__, port, hostname);

    FD_ZERO(&conn[id].fds);
    conn[id].type = CONN_SERVER;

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
        conn[id].sockfd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (conn[id].sockfd == INVALID_SOCKET) {
            wsa_perror("WW socket");
            continue;
        }
        if (setsockopt(conn[id].sockfd, SOL_SOCKET, SO_REUSEADDR, (const char *)&yes, sizeof yes) ==
            SOCKET_ERROR) {
            wsa_perror("WW setsockopt SO_REUSEADDR");
            closesocket(conn[id].sockfd);
            continue;
        }
        if (bind(conn[id].sockfd, p->ai_addr, p->ai_addrlen) == SOCKET_ERROR) {
            wsa_perror("WW bind");
            closesocket(conn[id].sockfd);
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
    printf("II %s: listen on socket %llu\n", __func__, conn[id].sockfd);
}

// Start a non-blocking connect to the first address of host and port that
// takes one.  The socket is read from the attempt on; nothing watches for
// the end of the connect.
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
        fprintf(stderr, "EE %s getaddrinfo: %d\n", __func__, rv);
        exit(1);
    }

    u_long one = 1;
    for (p = res; p != NULL; p = p->ai_next) {
        conn[id].sockfd = socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (conn[id].sockfd == INVALID_SOCKET) {
            wsa_perror("WW socket");
            continue;
        }
        // A handle the loop would never look at is no use: try the next
        // address as if this one had no socket.
        if (conn[id].sockfd >= FDMAX) {
            fprintf(stderr, "WW %s: no room for socket %llu, closed\n", __func__, conn[id].sockfd);
            closesocket(conn[id].sockfd);
            continue;
        }
        if (ioctlsocket(conn[id].sockfd, FIONBIO, &one) == SOCKET_ERROR) {
            wsa_perror("WW ioctlsocket FIONBIO ON");
            closesocket(conn[id].sockfd);
            continue;
        }
        if (connect(conn[id].sockfd, p->ai_addr, p->ai_addrlen) == SOCKET_ERROR &&
            WSAGetLastError() != WSAEWOULDBLOCK) {
            wsa_perror("WW connect");
            closesocket(conn[id].sockfd);
            continue;
        }
        break;
    }
    CHECK_EXIT(p != NULL && "connect try");

    char host[INET6_ADDRSTRLEN];
    inet_ntop(p->ai_family, get_in_addr(p->ai_addr), host, sizeof host);
    freeaddrinfo(res);

    FD_SET(conn[id].sockfd, &conn[id].fds);
    printf("II %s: connect try to %s (%s) port %s socket %lld\n", __func__, hostname, host, port,
           conn[id].sockfd);
}

// Wait at most one tick for any socket of any slot, hand each readable one
// to every slot that owns it, then send what has been typed on the keyboard.
static void conn_event_loop(void)
{
    int keyboard = 1; // standard input has not ended
    for (;;) {
        fd_set readfds;
        FD_ZERO(&readfds);
        for (int id = 0; id < CONNMAX; id++) {
            if (conn[id].type == CONN_FREE)
                continue;
            // The set is a list, not a bit map: every handle value is asked.
            for (SOCKET fd = 0; fd < FDMAX; fd++)
                if (FD_ISSET(fd, &conn[id].fds))
                    FD_SET(fd, &readfds);
        }

        // select() may change the timeout it is given: set it every turn.
        struct timeval tv = {0, TICK * 1000};
        int rv = select(FDMAX, &readfds, NULL, NULL, &tv);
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
                for (int id = 0; id < CONNMAX; id++) {
                    if (!FD_ISSET(fd, &conn[id].fds))
                        continue;
                    if (conn[id].type == CONN_SERVER)
                        server_handle(id, fd);
                    else if (conn[id].type == CONN_CLIENT)
                        client_handle(id, fd);
                }
            }
        }

        // After every wait, whatever it brought.  What is typed goes to
        // slot 0, the client in client mode; a server's slot 0 is its
        // listening socket, where the send fails and the input is lost.  A
        // server whose input has ended, as a service's may be from the
        // start, stops looking at it and goes on relaying.
        if (keyboard && (_kbhit() || keyboard_rest())) {
            char buf[CHUNK];
            int len;
            char *rv = read_keyboard(buf, sizeof buf, &len);
            if (rv == NULL && conn[0].type == CONN_SERVER) {
                keyboard = 0;
            } else {
                CHECK_EXIT(rv != NULL);
                wsa_send_all(conn[0].sockfd, buf, len, stdout);
            }
        }
    }
}

// The listening socket takes a new peer, named by its numeric address; any
// other socket is a peer with something to relay, or one that has gone.
static void server_handle(int id, SOCKET fd)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK(fd < FDMAX);

    if (fd == conn[id].sockfd) {
        struct sockaddr_storage addr;
        int addrlen = sizeof addr;
        SOCKET newfd = accept(conn[id].sockfd, (struct sockaddr *)&addr, &addrlen);
        if (newfd == INVALID_SOCKET) {
            wsa_perror("WW accept");
            return;
        }
        // A handle the loop never asks about, or one the full set would
        // silently refuse, is not recorded.
        int room = newfd < FDMAX && conn[id].fds.fd_count < FD_SETSIZE;
        if (room)
            FD_SET(newfd, &conn[id].fds);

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

    // The peer if it has ended, else every peer the forward dropped for not
    // reading, leaves the same way.
    SOCKET gone = cb_server_read(id, fd) > 0 ? wsa_relay_dropped() : fd;
    for (; gone != INVALID_SOCKET; gone = wsa_relay_dropped()) {
        printf("II %s: connection closed on socket %llu\n", __func__, gone);
        wsa_relay_forget(gone);
        closesocket(gone);
        FD_CLR(gone, &conn[id].fds);
    }
}

// Relay one chunk from fd to every other peer, in handle order.
static int cb_server_read(int id, SOCKET fd)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK(fd < FDMAX);

    char buf[CHUNK];
    int readbytes = recv(fd, buf, sizeof buf, 0);
    if (readbytes <= 0)
        return readbytes;

    wsa_relay_begin(buf, readbytes);
    for (SOCKET d = 0; d < FDMAX; d++) {
        if (!FD_ISSET(d, &conn[id].fds) || d == conn[id].sockfd || d == fd)
            continue;
        wsa_relay_send(d);
    }
    // Those that could not take it all at once are waited for together.
    wsa_relay_end();
    return readbytes;
}

// A readable socket.  Its end, or a failed read, ends stage 0.  A refused
// connect is never seen here: Winsock shows it in the except set only, which
// this stage does not watch.
static void client_handle(int id, SOCKET fd)
{
    CHECK(id >= 0 && id < CONNMAX);
    CHECK(fd < FDMAX);

    int rv = cb_client_read(id, fd);
    CHECK_EXIT(rv > 0 && rv != SOCKET_ERROR && "cb_client_read");
}

// Copy one receive to standard output.
static int cb_client_read(int id, SOCKET fd)
{
    CHECK(id >= 0 && id < CONNMAX);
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
