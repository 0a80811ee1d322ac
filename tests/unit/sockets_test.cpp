// What core/sockets.h does for the Linux programs' descriptors: the
// standard streams and the reserve at start-up, the peer shed when no
// descriptor is left, the connection to itself dissolved.  Each case that
// changes the process's descriptors or limits runs in a forked child.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "child.h"
#include "ports.h"
#include "sockets.h"

namespace
{

using harness::run_in_child;

// Runs fn in a child, whose text (empty: all held) comes back on a pipe
// made before the fork, as the child may close its standard streams.  The
// child has no other descriptor than its standard streams and that pipe,
// which lies above the limits the cases set.
std::string in_child(const std::function<std::string()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    auto r = run_in_child([&] {
        const int REPORT = 1000;
        if (dup2(fds[1], REPORT) != REPORT)
            _exit(2);
        for (int fd = 3; fd < REPORT; fd++)
            close(fd);
        std::string text = fn();
        if (write(REPORT, text.data(), text.size()) != (ssize_t)text.size())
            _exit(2);
        _exit(0);
    });
    close(fds[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, n);
    close(fds[0]);
    if (!r.status.exited || r.status.code != 0)
        return text + " (child: " + r.status.describe() + ")";
    return text;
}

bool is_dev_null(int fd)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && S_ISCHR(a.st_mode) &&
           a.st_rdev == b.st_rdev;
}

void set_limit(rlim_t n)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = n;
    setrlimit(RLIMIT_NOFILE, &rl);
}

// The one descriptor above the standard streams open on /dev/null and
// closed on exec: the reserve; -1 when there is none or more than one.
int find_reserve(int limit)
{
    int found = -1;
    for (int fd = 3; fd < limit; fd++) {
        int flags = fcntl(fd, F_GETFD);
        if (flags != -1 && (flags & FD_CLOEXEC) && is_dev_null(fd)) {
            if (found != -1)
                return -1;
            found = fd;
        }
    }
    return found;
}

TEST(ReserveDescriptorsTest, OpensEachClosedStandardStreamOnDevNull)
{
    struct Case {
        const char *name;
        std::vector<int> closed;
    };
    for (const Case &c :
         {Case{"none", {}}, Case{"input", {0}}, Case{"output", {1}}, Case{"error", {2}},
          Case{"input and error", {0, 2}}, Case{"all three", {0, 1, 2}}}) {
        SCOPED_TRACE(c.name);
        std::string result = in_child([&] {
            // Output and error are the child's capture pipes; input a pipe too.
            int in[2];
            if (pipe(in) != 0 || dup2(in[0], 0) != 0)
                return std::string("no pipe for input");
            close(in[0]);
            for (int fd : c.closed)
                close(fd);
            reserve_descriptors();
            std::string text;
            for (int fd = 0; fd <= 2; fd++) {
                bool was_closed = false;
                for (int x : c.closed)
                    was_closed = was_closed || x == fd;
                int mode = fcntl(fd, F_GETFL);
                if (mode == -1)
                    text += "descriptor " + std::to_string(fd) + " is closed; ";
                else if (was_closed != is_dev_null(fd))
                    text += "descriptor " + std::to_string(fd) +
                            (was_closed ? " is not on /dev/null; " : " was replaced; ");
                else if (was_closed && (mode & O_ACCMODE) != (fd == 0 ? O_RDONLY : O_WRONLY))
                    text += "descriptor " + std::to_string(fd) + " has the wrong mode; ";
            }
            int s = socket(AF_INET, SOCK_STREAM, 0);
            if (s <= 2)
                text += "a socket took descriptor " + std::to_string(s);
            return text;
        });
        EXPECT_EQ(result, "");
    }
}

TEST(ReserveDescriptorsTest, HoldsOneDescriptorAtTheTopOfTheLimitOrBelow1024)
{
    struct Case {
        rlim_t limit;
        int reserve;
    };
    for (const Case &c : {Case{16, 15}, Case{64, 63}, Case{1024, 1023}, Case{4096, 1023}}) {
        SCOPED_TRACE("limit " + std::to_string(c.limit));
        std::string result = in_child([&] {
            set_limit(c.limit);
            int lowest = open("/dev/null", O_RDONLY);
            close(lowest);
            reserve_descriptors();
            int reserve = find_reserve((int)c.limit);
            if (reserve != c.reserve)
                return "the reserve is at " + std::to_string(reserve);
            // The sockets get the numbers they would get without it.
            int s = socket(AF_INET, SOCK_STREAM, 0);
            if (s != lowest)
                return "a socket took descriptor " + std::to_string(s) + ", not " +
                       std::to_string(lowest);
            return std::string();
        });
        EXPECT_EQ(result, "");
    }
}

// A listener on 127.0.0.1 and a connected client whose peer is left on its
// queue.
struct queued {
    int listener = -1, client = -1;
    std::string error;
    queued()
    {
        int port = harness::free_port();
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listener = socket(AF_INET, SOCK_STREAM, 0);
        client = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
            listen(listener, 4) != 0 || connect(client, (struct sockaddr *)&addr, sizeof addr) != 0)
            error = std::string("no queued peer: ") + strerror(errno);
    }
    bool still_queued() const
    {
        struct pollfd pfd = {listener, POLLIN, 0};
        return poll(&pfd, 1, 0) == 1;
    }
    // Whether the client was closed: its receive ends at once.
    bool client_closed() const
    {
        struct pollfd pfd = {client, POLLIN, 0};
        char c;
        return poll(&pfd, 1, 1000) == 1 && recv(client, &c, 1, MSG_DONTWAIT) <= 0;
    }
};

// Takes every descriptor left under the limit.
void fill_descriptors(void)
{
    while (open("/dev/null", O_RDONLY) != -1)
        ;
}

TEST(ShedWaitingPeerTest, ClosesThePeerAnAcceptHadNoDescriptorFor)
{
    std::string result = in_child([] {
        set_limit(32);
        reserve_descriptors();
        queued first, second;
        if (!first.error.empty() || !second.error.empty())
            return first.error + second.error;
        fill_descriptors();
        // Twice: the reserve is taken again after the first peer.
        for (const queued *q : {&first, &second}) {
            if (accept(q->listener, NULL, NULL) != -1 || errno != EMFILE)
                return std::string("the accept did not fail for lack of descriptors");
            shed_waiting_peer(q->listener);
            if (errno != EMFILE)
                return "errno is " + std::string(strerror(errno)) + " after the shed";
            if (q->still_queued())
                return std::string("the peer is still queued");
            if (!q->client_closed())
                return std::string("the peer was not closed");
        }
        if (open("/dev/null", O_RDONLY) != -1)
            return std::string("the shed left a descriptor free");
        return std::string();
    });
    EXPECT_EQ(result, "");
}

// With every descriptor taken, as when an accept fails for lack of them:
// errno says which failure it was, and is what it was after the shed.
TEST(ShedWaitingPeerTest, ShedsOnlyForLackOfDescriptorsAndKeepsErrno)
{
    struct Case {
        int error;
        bool shed;
    };
    for (const Case &c : {Case{EMFILE, true}, Case{ENFILE, true}, Case{EAGAIN, false},
                          Case{ECONNABORTED, false}, Case{EINTR, false}}) {
        SCOPED_TRACE(strerror(c.error));
        std::string result = in_child([&] {
            set_limit(32);
            reserve_descriptors();
            queued q;
            if (!q.error.empty())
                return q.error;
            fill_descriptors();
            errno = c.error;
            shed_waiting_peer(q.listener);
            if (errno != c.error)
                return "errno is " + std::string(strerror(errno));
            if (q.still_queued() == c.shed)
                return std::string(c.shed ? "the peer is still queued" : "the peer was shed");
            return std::string();
        });
        EXPECT_EQ(result, "");
    }
}

// The loopback address of family with port, in ss; its length.
socklen_t loopback(int family, int port, struct sockaddr_storage *ss)
{
    memset(ss, 0, sizeof *ss);
    if (family == AF_INET) {
        auto *a = (struct sockaddr_in *)ss;
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sizeof *a;
    }
    auto *a = (struct sockaddr_in6 *)ss;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
}

// A socket on the loopback address of family connected to its own address,
// its port in *port: the connection to itself a retrying client can get.
// The system chooses the port, so no connection closed before keeps it.
int self_connected(int family, int *port)
{
    struct sockaddr_storage ss;
    socklen_t len = loopback(family, 0, &ss);
    int s = socket(family, SOCK_STREAM, 0);
    if (s == -1 || bind(s, (struct sockaddr *)&ss, len) != 0 ||
        getsockname(s, (struct sockaddr *)&ss, &len) != 0 ||
        connect(s, (struct sockaddr *)&ss, len) != 0) {
        if (s != -1)
            close(s);
        return -1;
    }
    *port = ntohs(((struct sockaddr_in *)&ss)->sin_port); // the same place in both
    return s;
}

// Whether a server can bind port now, without SO_REUSEADDR: no closed
// connection keeps it.
bool port_bindable(int family, int port)
{
    struct sockaddr_storage ss;
    socklen_t len = loopback(family, port, &ss);
    int s = socket(family, SOCK_STREAM, 0);
    bool ok = bind(s, (struct sockaddr *)&ss, len) == 0;
    close(s);
    return ok;
}

TEST(DropSelfConnectionTest, DissolvesAConnectionToItselfAndFreesItsPort)
{
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        int port = 0;
        int s = self_connected(family, &port);
        ASSERT_NE(s, -1) << strerror(errno);
        EXPECT_EQ(drop_self_connection(s), 1);
        char c;
        EXPECT_EQ(recv(s, &c, 1, MSG_DONTWAIT), -1) << "the connection is still there";
        close(s);
        EXPECT_TRUE(port_bindable(family, port)) << "a closed connection keeps the port";
    }
}

TEST(DropSelfConnectionTest, KeepsEveryOtherSocket)
{
    queued q;
    ASSERT_EQ(q.error, "");
    int peer = accept(q.listener, NULL, NULL);
    ASSERT_NE(peer, -1);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    int unconnected = socket(AF_INET, SOCK_STREAM, 0);
    struct Case {
        const char *name;
        int fd;
    };
    for (const Case &c :
         {Case{"a connection to a peer", q.client}, Case{"an unnamed local pair", pair[0]},
          Case{"a socket never connected", unconnected}, Case{"no descriptor", -1}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(drop_self_connection(c.fd), 0);
    }
    // The connection to the peer still carries bytes both ways.
    EXPECT_EQ(send(q.client, "a", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(send(pair[0], "b", 1, MSG_NOSIGNAL), 1);
    char buf[2];
    EXPECT_EQ(recv(peer, buf, 1, 0), 1);
    EXPECT_EQ(recv(pair[1], buf, 1, 0), 1);
    for (int fd : {peer, pair[0], pair[1], unconnected, q.listener, q.client})
        close(fd);
}

} // namespace
