// chat-load: a load generator for a chat relay.
//
// It talks to any relay that forwards what one peer sends to every other
// peer, at host:port on loopback; or, with -d, to no relay at all: the peers
// are then connected to one another directly, which is the reference a relay
// is measured against.  Every byte is checked.  A sender writes a pattern
// that gives each byte's place in its stream (and, where several peers send,
// the sender), and every receiver checks every byte it gets: a lost,
// duplicated, reordered or echoed byte fails the run.
//
// Each run prints one line of "name=value" results on standard output, or
// the first fault on standard error and exits with status 1.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BLOCK 65536     // bytes a relay's sender writes at once
#define RTT_BYTES 64    // one round trip's message, each way
#define LINE_BYTES 40   // one line of the talkers
#define PEERMAX 32      // senders the byte pattern can tell apart
#define WAIT_MS 100     // a blocked read or write looks at the clock this often
#define JOIN_SECONDS 5  // a relay has this long to let a new peer join
#define RUN_SECONDS 120 // no workload takes longer than this

static const char *host = "127.0.0.1";
static const char *port = nullptr;
static int direct_chunk = 0; // > 0: no relay; the sender writes pieces of this size
static pid_t relay_pid = 0;  // the relay process whose CPU time is read

// The first fault ends the run: every thread looks at this flag.
static std::atomic<bool> stopped(false);
static std::mutex fault_lock;
static std::string fault;
static std::atomic<double> deadline(0); // on the clock of now()

static void fail(const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> hold(fault_lock);
    if (fault.empty())
        fault = text;
    stopped = true;
}

static double now()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void set_deadline(double seconds)
{
    deadline = now() + seconds;
}

// True once the run has failed or run out of time.
static bool over(const char *who)
{
    if (stopped)
        return true;
    if (now() < deadline)
        return false;
    fail("%s: timed out", who);
    return true;
}

// CPU time the relay process has used, all its threads, in seconds.
static double relay_cpu()
{
    clockid_t id;
    struct timespec t;
    if (relay_pid <= 0 || clock_getcpuclockid(relay_pid, &id) != 0 || clock_gettime(id, &t) != 0)
        return -1;
    return t.tv_sec + t.tv_nsec / 1e9;
}

// ---- byte patterns -------------------------------------------------------

// One sender's stream: 8-byte words, word w holding (w + 1) times an odd
// constant, so that no two words are alike and any byte out of place shows.
// Word w + 1 is word w plus the constant, which keeps filling and checking
// cheap next to the socket calls they feed.
#define STEP 0x9E3779B97F4A7C15ull

static uint64_t stream_word(uint64_t w)
{
    return (w + 1) * STEP;
}

static unsigned char stream_byte(uint64_t offset)
{
    uint64_t w = stream_word(offset / 8);
    unsigned char b[8];
    memcpy(b, &w, 8);
    return b[offset % 8];
}

static void stream_fill(unsigned char *buf, uint64_t offset, size_t n)
{
    size_t i = 0;
    for (; i < n && (offset + i) % 8 != 0; i++)
        buf[i] = stream_byte(offset + i);
    uint64_t w = stream_word((offset + i) / 8);
    for (; n - i >= 8; i += 8, w += STEP)
        memcpy(buf + i, &w, 8);
    for (; i < n; i++)
        buf[i] = stream_byte(offset + i);
}

// Checks one receiver's copy of the stream, byte for byte, as it arrives.
class StreamCheck
{
  public:
    StreamCheck(const char *name_, uint64_t total_) : name(name_), total(total_) {}
    bool feed(const unsigned char *p, size_t n);
    bool complete() const { return got == total; }
    uint64_t got = 0;

  private:
    bool wrong(uint64_t offset);
    std::string name;
    uint64_t total;
};

bool StreamCheck::feed(const unsigned char *p, size_t n)
{
    if (got + n > total) {
        fail("%s: %llu bytes more than were sent (duplicated)", name.c_str(),
             (unsigned long long)(got + n - total));
        return false;
    }
    size_t i = 0;
    for (; i < n && (got + i) % 8 != 0; i++)
        if (p[i] != stream_byte(got + i))
            return wrong(got + i);
    uint64_t w = stream_word((got + i) / 8);
    for (; n - i >= 8; i += 8, w += STEP) {
        uint64_t v;
        memcpy(&v, p + i, 8);
        if (v != w)
            break;
    }
    for (; i < n; i++)
        if (p[i] != stream_byte(got + i))
            return wrong(got + i);
    got += n;
    return true;
}

bool StreamCheck::wrong(uint64_t offset)
{
    fail("%s: wrong byte at offset %llu (lost, duplicated or reordered)", name.c_str(),
         (unsigned long long)offset);
    return false;
}

// Where several peers send: every byte carries its sender in the top five
// bits and three bits of that sender's sequence below, so a receiver can
// take interleaved chunks apart at any byte.
static unsigned char mux_byte(int sender, uint64_t i)
{
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t)(sender + 1) * 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    x *= 0xD6E8FEB86659FD93ull;
    x ^= x >> 32;
    return (unsigned char)(sender << 3 | (x & 7));
}

static void mux_fill(unsigned char *buf, int sender, uint64_t offset, size_t n)
{
    for (size_t i = 0; i < n; i++)
        buf[i] = mux_byte(sender, offset + i);
}

// Checks what one receiver gets from several senders.
class MuxCheck
{
  public:
    MuxCheck(const char *name_, int self_, uint32_t from_, uint64_t total_)
        : name(name_), self(self_), from(from_), total(total_)
    {
    }
    bool feed(const unsigned char *p, size_t n);
    bool complete() const;
    uint64_t got[PEERMAX] = {};

  private:
    std::string name;
    int self;      // this receiver's own sender number, or -1
    uint32_t from; // a bit for every sender whose bytes may come
    uint64_t total;
};

bool MuxCheck::feed(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        int sender = p[i] >> 3;
        if (sender == self) {
            fail("%s: got its own byte back (echoed)", name.c_str());
            return false;
        }
        if (!(from >> sender & 1)) {
            fail("%s: a byte from no sender (0x%02x)", name.c_str(), p[i]);
            return false;
        }
        if (got[sender] == total) {
            fail("%s: more bytes from sender %d than it sent (duplicated)", name.c_str(), sender);
            return false;
        }
        if (p[i] != mux_byte(sender, got[sender])) {
            fail("%s: wrong byte at offset %llu of sender %d (lost, duplicated or reordered)",
                 name.c_str(), (unsigned long long)got[sender], sender);
            return false;
        }
        got[sender]++;
    }
    return true;
}

bool MuxCheck::complete() const
{
    for (int s = 0; s < PEERMAX; s++)
        if ((from >> s & 1) && got[s] != total)
            return false;
    return true;
}

// ---- sockets -------------------------------------------------------------

// Blocking calls give up every WAIT_MS so that every thread sees the end of
// the run.
static void set_timeouts(int fd)
{
    struct timeval tv = {0, WAIT_MS * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A receive buffer of rcvbuf bytes, where it is above 0, is set before the
// connect, so that the window the peer offers follows from it.
static int connect_relay(int rcvbuf = 0)
{
    struct addrinfo hints, *res;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    int rv = getaddrinfo(host, port, &hints, &res);
    if (rv != 0) {
        fprintf(stderr, "chat-load: %s port %s: %s\n", host, port, gai_strerror(rv));
        exit(1);
    }
    int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd != -1 && rcvbuf > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (fd == -1 || connect(fd, res->ai_addr, res->ai_addrlen) == -1) {
        fprintf(stderr, "chat-load: connect to %s port %s: %s\n", host, port, strerror(errno));
        exit(1);
    }
    freeaddrinfo(res);
    set_timeouts(fd);
    // What a peer writes leaves at once: with Nagle's rule a stream's last
    // short segment can wait for the relay's delayed ack, tens of ms that
    // would be charged to the relay.  The relay's own sockets are its own.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Two ends of one loopback connection, for the direct reference.  Both keep
// the system's defaults, as a relay's accepted sockets do: the writing end
// stands in for the relay.
static void connect_pair(int *a, int *b)
{
    static int listener = -1;
    static struct sockaddr_in addr;
    if (listener == -1) {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listener, (struct sockaddr *)&addr, sizeof addr) == -1 ||
            listen(listener, 64) == -1 ||
            getsockname(listener, (struct sockaddr *)&addr, &len) == -1) {
            perror("chat-load: listener");
            exit(1);
        }
    }
    *a = socket(AF_INET, SOCK_STREAM, 0);
    if (*a == -1 || connect(*a, (struct sockaddr *)&addr, sizeof addr) == -1 ||
        (*b = accept(listener, nullptr, nullptr)) == -1) {
        perror("chat-load: connect pair");
        exit(1);
    }
    set_timeouts(*a);
    set_timeouts(*b);
}

// All n bytes, or false if the run ends first.
static bool write_all(int fd, const unsigned char *p, size_t n, const char *who)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= w;
            continue;
        }
        if (w == -1 && (errno == EAGAIN || errno == EINTR)) {
            if (over(who))
                return false;
            continue;
        }
        fail("%s: write: %s", who, w == 0 ? "nothing written" : strerror(errno));
        return false;
    }
    return true;
}

// One read of what is there: its count, or 0 if there was nothing before
// the next look at the clock, or -1 once the run is over.
static ssize_t read_some(int fd, unsigned char *buf, size_t size, const char *who)
{
    ssize_t r = read(fd, buf, size);
    if (r > 0)
        return r;
    if (r == -1 && (errno == EAGAIN || errno == EINTR))
        return over(who) ? -1 : 0;
    if (!stopped)
        fail("%s: %s", who, r == 0 ? "connection closed by the relay" : strerror(errno));
    return -1;
}

// A thread that reads from fd and fails the run at the first byte: the
// relay must never send a peer's bytes back to it.
static std::thread expect_nothing(int fd, std::atomic<bool> &done, const char *who)
{
    return std::thread([fd, &done, who] {
        unsigned char buf[4096];
        while (!done && !stopped) {
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0)
                fail("%s: got %zd bytes of its own back (echoed)", who, r);
            else if (r == 0 || (errno != EAGAIN && errno != EINTR))
                fail("%s: %s", who, r == 0 ? "connection closed by the relay" : strerror(errno));
        }
    });
}

// Once a receiver has all that was sent to it, nothing more may come: a
// relay that sends a chunk twice at the end of a stream shows here.  Waits
// WAIT_MS for a byte on any of fds; the end of a connection is no fault here.
static void expect_quiet(const std::vector<int> &fds, const char *who)
{
    std::vector<pollfd> pfd;
    for (int fd : fds)
        pfd.push_back({fd, POLLIN, 0});
    if (poll(pfd.data(), pfd.size(), WAIT_MS) <= 0)
        return;
    for (auto &p : pfd) {
        unsigned char buf[4096];
        ssize_t r = p.revents ? read(p.fd, buf, sizeof buf) : 0;
        if (r > 0) {
            fail("%s: %zd bytes more than were sent (duplicated)", who, r);
            return;
        }
    }
}

// Starts a group of threads at one moment.
class Gate
{
  public:
    void wait()
    {
        std::unique_lock<std::mutex> hold(lock);
        cv.wait(hold, [this] { return open; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        cv.notify_all();
    }

  private:
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
};

// ---- workloads -----------------------------------------------------------

// One sender streams mb megabytes to k receivers.  Through a relay the
// receivers join first and the sender last; its first 8 bytes, once every
// receiver has them, show that the relay has taken in everyone.  The clock
// runs from the first byte after them to the last byte at the last receiver.
static int fanout(int k, double mb)
{
    uint64_t timed = (uint64_t)(mb * 1e6);
    uint64_t total = 8 + timed;
    std::vector<int> in(k), out;
    int sender = -1;
    for (int i = 0; i < k; i++) {
        if (direct_chunk > 0) {
            int a;
            connect_pair(&a, &in[i]);
            out.push_back(a);
        } else {
            in[i] = connect_relay();
        }
    }
    if (direct_chunk == 0) {
        sender = connect_relay();
        out.push_back(sender);
    }
    // Directly, a block is a whole number of chunks, so that every write but
    // the stream's last is one full chunk.
    size_t chunk = direct_chunk > 0 ? direct_chunk : BLOCK;
    size_t block_size = std::max(chunk, BLOCK / chunk * chunk);

    std::vector<StreamCheck> check;
    std::vector<std::string> names;
    for (int i = 0; i < k; i++)
        names.push_back("receiver " + std::to_string(i));
    for (int i = 0; i < k; i++)
        check.emplace_back(names[i].c_str(), total);
    std::vector<double> finish(k, 0);
    std::atomic<int> joined(0);

    set_deadline(JOIN_SECONDS + RUN_SECONDS);
    std::vector<std::thread> receivers;
    for (int i = 0; i < k; i++)
        receivers.emplace_back([&, i] {
            std::vector<unsigned char> buf(1 << 18);
            bool counted = false;
            while (!check[i].complete()) {
                ssize_t r = read_some(in[i], buf.data(), buf.size(), names[i].c_str());
                if (r < 0)
                    return;
                if (r > 0 && !check[i].feed(buf.data(), r))
                    return;
                if (!counted && check[i].got >= 8) {
                    counted = true;
                    joined++;
                }
            }
            finish[i] = now();
            expect_quiet({in[i]}, names[i].c_str());
        });
    std::atomic<bool> done(false);
    std::thread echo;
    if (sender != -1)
        echo = expect_nothing(sender, done, "sender");

    unsigned char first[8];
    stream_fill(first, 0, 8);
    for (int fd : out)
        write_all(fd, first, 8, "sender");
    double join_by = now() + JOIN_SECONDS;
    while (joined < k && !stopped) {
        if (now() > join_by) {
            fail("only %d of %d receivers joined within %d s", (int)joined, k, JOIN_SECONDS);
            break;
        }
        usleep(1000);
    }

    std::vector<unsigned char> block(block_size);
    double t0 = now();
    double cpu0 = relay_cpu();
    for (uint64_t off = 8; off < total && !stopped; off += block_size) {
        size_t n = (size_t)std::min<uint64_t>(block_size, total - off);
        stream_fill(block.data(), off, n);
        for (size_t p = 0; p < n && !stopped; p += chunk)
            for (int fd : out)
                if (!write_all(fd, block.data() + p, std::min(chunk, n - p), "sender"))
                    break;
    }
    for (auto &t : receivers)
        t.join();
    double cpu1 = relay_cpu();
    done = true;
    if (echo.joinable())
        echo.join();
    if (stopped)
        return 1;

    double seconds = *std::max_element(finish.begin(), finish.end()) - t0;
    double per = timed / 1e6 / seconds;
    printf("fanout k=%d mb=%g seconds=%.4f per_receiver_mbs=%.1f aggregate_mbs=%.1f", k, mb,
           seconds, per, per * k);
    if (cpu0 >= 0)
        printf(" relay_cpu_s=%.4f", cpu1 - cpu0);
    printf("\n");
    return 0;
}

// Peer A sends 64 bytes, peer B sends 64 of its own back as soon as it has
// them: count round trips, timed at A, with idle more peers connected who
// read, and check, everything too.  The first round trip is not timed: it
// shows that the relay has taken in everyone.
static int rtt(int idle, int count)
{
    std::vector<int> quiet(idle);
    int a, b;
    for (int i = 0; i < idle; i++) {
        if (direct_chunk > 0) {
            int other;
            connect_pair(&quiet[i], &other);
        } else {
            quiet[i] = connect_relay();
        }
    }
    if (direct_chunk > 0) {
        connect_pair(&a, &b);
    } else {
        b = connect_relay();
        a = connect_relay();
    }
    uint64_t total = (uint64_t)(count + 1) * RTT_BYTES;

    set_deadline(JOIN_SECONDS + RUN_SECONDS);
    std::vector<std::string> names;
    for (int i = 0; i < idle; i++)
        names.push_back("idle peer " + std::to_string(i));
    std::vector<std::thread> readers;
    if (direct_chunk == 0)
        for (int i = 0; i < idle; i++)
            readers.emplace_back([&, i] {
                MuxCheck check(names[i].c_str(), -1, 3, total);
                unsigned char buf[4096];
                while (!check.complete()) {
                    ssize_t r = read_some(quiet[i], buf, sizeof buf, names[i].c_str());
                    if (r < 0 || (r > 0 && !check.feed(buf, r)))
                        return;
                }
                expect_quiet({quiet[i]}, names[i].c_str());
            });

    std::thread peer_b([&] {
        MuxCheck check("peer B", 1, 1, total);
        unsigned char buf[4096], reply[RTT_BYTES];
        uint64_t sent = 0;
        while (sent < total) {
            ssize_t r = read_some(b, buf, sizeof buf, "peer B");
            if (r < 0 || (r > 0 && !check.feed(buf, r)))
                return;
            for (; sent + RTT_BYTES <= check.got[0]; sent += RTT_BYTES) {
                mux_fill(reply, 1, sent, RTT_BYTES);
                if (!write_all(b, reply, RTT_BYTES, "peer B"))
                    return;
            }
        }
        expect_quiet({b}, "peer B");
    });

    std::vector<double> times;
    double cpu0 = 0;
    MuxCheck check("peer A", 0, 2, total);
    unsigned char buf[4096], msg[RTT_BYTES];
    for (int n = 0; n <= count && !stopped; n++) {
        uint64_t offset = (uint64_t)n * RTT_BYTES;
        mux_fill(msg, 0, offset, RTT_BYTES);
        double t = now();
        if (!write_all(a, msg, RTT_BYTES, "peer A"))
            break;
        while (check.got[1] < offset + RTT_BYTES) {
            ssize_t r = read_some(a, buf, sizeof buf, "peer A");
            if (r < 0 || (r > 0 && !check.feed(buf, r)))
                break;
        }
        if (stopped)
            break;
        if (n > 0) {
            times.push_back(now() - t);
        } else {
            set_deadline(RUN_SECONDS);
            cpu0 = relay_cpu();
        }
    }
    double cpu1 = relay_cpu();
    if (!stopped)
        expect_quiet({a}, "peer A");
    peer_b.join();
    for (auto &t : readers)
        t.join();
    if (stopped)
        return 1;

    std::sort(times.begin(), times.end());
    size_t n = times.size();
    printf("rtt peers=%d count=%d p50_us=%.1f p99_us=%.1f max_us=%.1f", idle + 2, count,
           times[n / 2] * 1e6, times[(n * 99 + 99) / 100 - 1] * 1e6, times[n - 1] * 1e6);
    if (cpu0 >= 0)
        printf(" relay_cpu_s=%.4f", cpu1 - cpu0);
    printf("\n");
    return 0;
}

// Every peer sends lines lines of 40 bytes, one write each, all at once;
// every peer must get every line of the others.  The last peer's first
// line, once everyone has it, shows that the relay has taken in everyone.
static int talkers(int peers, int lines)
{
    if (peers < 2 || peers > PEERMAX) {
        fprintf(stderr, "chat-load: talkers: 2 to %d peers\n", PEERMAX);
        return 1;
    }
    // Through a relay a peer has one socket; directly, one to every other.
    std::vector<std::vector<int>> links(peers);
    for (int i = 0; i < peers; i++)
        if (direct_chunk > 0) {
            for (int j = 0; j < i; j++) {
                int a, b;
                connect_pair(&a, &b);
                links[i].push_back(a);
                links[j].push_back(b);
            }
        } else {
            links[i].push_back(connect_relay());
        }
    uint64_t total = (uint64_t)lines * LINE_BYTES;
    uint32_t everyone = peers == 32 ? 0xffffffffu : (1u << peers) - 1;

    set_deadline(JOIN_SECONDS + RUN_SECONDS);
    std::vector<std::string> names;
    for (int i = 0; i < peers; i++)
        names.push_back("peer " + std::to_string(i));
    std::vector<double> finish(peers, 0);
    std::atomic<int> joined(0);
    std::vector<std::thread> readers;
    for (int i = 0; i < peers; i++)
        readers.emplace_back([&, i] {
            MuxCheck check(names[i].c_str(), i, everyone & ~(1u << i), total);
            std::vector<pollfd> pfd;
            for (int fd : links[i])
                pfd.push_back({fd, POLLIN, 0});
            unsigned char buf[65536];
            bool counted = i == peers - 1;
            if (counted)
                joined++;
            while (!check.complete()) {
                if (poll(pfd.data(), pfd.size(), WAIT_MS) < 0) {
                    fail("%s: poll: %s", names[i].c_str(), strerror(errno));
                    return;
                }
                if (over(names[i].c_str()))
                    return;
                for (auto &p : pfd) {
                    if (!p.revents)
                        continue;
                    ssize_t r = read_some(p.fd, buf, sizeof buf, names[i].c_str());
                    if (r < 0 || (r > 0 && !check.feed(buf, r)))
                        return;
                }
                if (!counted && check.got[peers - 1] >= LINE_BYTES) {
                    counted = true;
                    joined++;
                }
            }
            finish[i] = now();
            expect_quiet(links[i], names[i].c_str());
        });

    // The last peer's first line.
    unsigned char line[LINE_BYTES];
    mux_fill(line, peers - 1, 0, LINE_BYTES);
    for (int fd : links[peers - 1])
        write_all(fd, line, LINE_BYTES, names[peers - 1].c_str());
    double join_by = now() + JOIN_SECONDS;
    while (joined < peers && !stopped) {
        if (now() > join_by) {
            fail("only %d of %d peers joined within %d s", (int)joined, peers, JOIN_SECONDS);
            break;
        }
        usleep(1000);
    }

    Gate gate;
    std::vector<std::thread> senders;
    for (int i = 0; i < peers; i++)
        senders.emplace_back([&, i] {
            unsigned char line[LINE_BYTES];
            gate.wait();
            for (int n = i == peers - 1 ? 1 : 0; n < lines && !stopped; n++) {
                mux_fill(line, i, (uint64_t)n * LINE_BYTES, LINE_BYTES);
                for (int fd : links[i])
                    if (!write_all(fd, line, LINE_BYTES, names[i].c_str()))
                        return;
            }
        });
    double cpu0 = relay_cpu();
    double t0 = now();
    gate.release();
    for (auto &t : senders)
        t.join();
    for (auto &t : readers)
        t.join();
    double cpu1 = relay_cpu();
    if (stopped)
        return 1;

    double seconds = *std::max_element(finish.begin(), finish.end()) - t0;
    printf("talkers peers=%d lines=%d seconds=%.4f", peers, lines, seconds);
    if (cpu0 >= 0)
        printf(" relay_cpu_s=%.4f", cpu1 - cpu0);
    printf("\n");
    return 0;
}

// CPU time the relay uses over seconds with two idle peers connected.
static int idle(double seconds)
{
    if (direct_chunk > 0 || relay_cpu() < 0) {
        fprintf(stderr, "chat-load: idle needs a relay and its process (-P pid)\n");
        return 1;
    }
    int a = connect_relay();
    int b = connect_relay();
    // One byte across shows both taken in.
    set_deadline(JOIN_SECONDS);
    unsigned char x = mux_byte(1, 0), y;
    write_all(b, &x, 1, "peer B");
    while (!stopped) {
        ssize_t r = read_some(a, &y, 1, "peer A");
        if (r > 0 && y != x)
            fail("peer A: wrong byte");
        if (r != 0)
            break;
    }
    if (stopped)
        return 1;
    usleep(100000);
    double cpu0 = relay_cpu();
    usleep((useconds_t)(seconds * 1e6));
    double cpu1 = relay_cpu();
    printf("idle peers=2 seconds=%g relay_cpu_ms=%.3f\n", seconds, (cpu1 - cpu0) * 1e3);
    close(a);
    close(b);
    return 0;
}

// A sender streams for seconds to a reader, beside `count` peers that never
// read.  The reader's longest wait between two arrivals tells whether the
// stalled peers hold up the relay (one after another, or together).  At the
// end the stalled peers close, the sender stops, and the reader must get
// every byte that was sent.
static int stall(double seconds, int count)
{
    if (direct_chunk > 0) {
        fprintf(stderr, "chat-load: stall needs a relay\n");
        return 1;
    }
    int reader = connect_relay();
    std::vector<int> stalled;
    for (int i = 0; i < count; i++)
        stalled.push_back(connect_relay());
    int sender = connect_relay();

    set_deadline(JOIN_SECONDS + seconds + RUN_SECONDS);
    std::atomic<uint64_t> sent(0);
    std::atomic<bool> sending(true);
    double max_gap = 0, gap_end = 0, closed_at = 0;
    StreamCheck check("reader", UINT64_MAX);
    std::atomic<bool> joined(false);
    std::thread rd([&] {
        std::vector<unsigned char> buf(1 << 18);
        double last = 0;
        while (sending || check.got < sent) {
            ssize_t r = read_some(reader, buf.data(), buf.size(), "reader");
            if (r < 0)
                return;
            if (r == 0)
                continue;
            double t = now();
            if (last > 0 && t - last > max_gap) {
                max_gap = t - last;
                gap_end = t;
            }
            last = t;
            if (!check.feed(buf.data(), r))
                return;
            joined = true;
        }
    });

    unsigned char first[8];
    stream_fill(first, 0, 8);
    write_all(sender, first, 8, "sender");
    sent = 8;
    double join_by = now() + JOIN_SECONDS;
    while (!joined && !stopped) {
        if (now() > join_by)
            fail("the reader did not join within %d s", JOIN_SECONDS);
        usleep(1000);
    }

    std::vector<unsigned char> block(BLOCK);
    double end = now() + seconds;
    uint64_t off = 8;
    while (now() < end && !stopped) {
        stream_fill(block.data(), off, BLOCK);
        // A partial write counts: the relay has taken those bytes.
        size_t done = 0;
        while (done < BLOCK && now() < end && !stopped) {
            ssize_t w = write(sender, block.data() + done, BLOCK - done);
            if (w > 0)
                done += w;
            else if (w == -1 && errno != EAGAIN && errno != EINTR)
                fail("sender: write: %s", strerror(errno));
        }
        off += done;
        sent = off;
    }
    // Did the relay give up on the stalled peers by itself?  Then what it
    // had queued ends in the end of the stream; otherwise the queue runs dry
    // and the connection stays open.
    closed_at = now();
    int dropped = 0;
    std::vector<unsigned char> buf(1 << 18);
    for (int fd : stalled) {
        for (double quiet = now() + 0.5; now() < quiet;) {
            ssize_t r = read(fd, buf.data(), buf.size());
            if (r > 0)
                quiet = now() + 0.5;
            else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
                dropped++;
                break;
            }
        }
        close(fd);
    }
    sending = false;
    rd.join();
    if (stopped)
        return 1;

    printf("stall seconds=%g stalled=%d max_gap_ms=%.1f held_until_released=%d dropped=%d "
           "mb=%.1f\n",
           seconds, count, max_gap * 1e3, gap_end >= closed_at ? 1 : 0, dropped == count ? 1 : 0,
           sent / 1e6);
    return 0;
}

// A sender streams at full speed for seconds to a fast reader, beside a
// slow reader that takes at most `bytes` every `ms` ms (through a receive
// buffer of rcvbuf bytes, where it is above 0).  A relay that forwards each
// chunk to every peer before it reads the next lets the slow reader set
// everyone's pace: the fast reader's rate and its longest wait between two
// arrivals show what that costs, measured over the second half of the run,
// once every buffer on the way to the slow reader is full.  A relay may drop
// the slow reader (it then counts as dropped, no fault).  At the end the
// slow reader reads at full speed, the sender stops, and both readers must
// get every byte that was sent.
static int pace(double seconds, int bytes, int ms, int rcvbuf)
{
    if (direct_chunk > 0) {
        fprintf(stderr, "chat-load: pace needs a relay\n");
        return 1;
    }
    int fast = connect_relay(), slow = connect_relay(rcvbuf), sender = connect_relay();

    set_deadline(JOIN_SECONDS + seconds + RUN_SECONDS);
    std::atomic<uint64_t> sent(0);
    std::atomic<bool> sending(true), released(false), joined(false), slow_dropped(false);
    std::atomic<double> mid(0), end(0);
    StreamCheck fast_check("fast reader", UINT64_MAX), slow_check("slow reader", UINT64_MAX);
    uint64_t fast_at_mid = 0, fast_at_end = 0, slow_at_mid = 0, slow_at_end = 0;
    double max_gap = 0;
    int long_gaps = 0; // of more than a second

    std::thread fr([&] {
        std::vector<unsigned char> buf(1 << 18);
        double last = 0;
        while (sending || fast_check.got < sent) {
            ssize_t r = read_some(fast, buf.data(), buf.size(), "fast reader");
            if (r < 0)
                return;
            double t = now();
            if (mid > 0 && t >= mid && fast_at_mid == 0)
                fast_at_mid = fast_check.got;
            if (end > 0 && fast_at_end == 0)
                fast_at_end = fast_check.got;
            if (r == 0)
                continue;
            if (last > 0 && mid > 0 && t >= mid && end == 0) {
                max_gap = std::max(max_gap, t - last);
                long_gaps += t - last > 1.0;
            }
            last = t;
            if (!fast_check.feed(buf.data(), r))
                return;
            joined = true;
        }
    });
    std::thread sr([&] {
        std::vector<unsigned char> buf(bytes > 1 << 18 ? bytes : 1 << 18);
        double tick = now();
        while (!stopped && (sending || slow_check.got < sent)) {
            if (mid > 0 && now() >= mid && slow_at_mid == 0)
                slow_at_mid = slow_check.got;
            if (end > 0 && slow_at_end == 0)
                slow_at_end = slow_check.got;
            size_t share = released ? buf.size() : (size_t)bytes;
            for (size_t taken = 0; taken < share;) {
                ssize_t r = recv(slow, buf.data(), share - taken, MSG_DONTWAIT);
                if (r == 0 || (r == -1 && errno != EAGAIN && errno != EINTR)) {
                    slow_dropped = true;
                    return;
                }
                if (r < 0)
                    break;
                if (!slow_check.feed(buf.data(), r))
                    return;
                taken += r;
            }
            if (released) {
                struct pollfd p = {slow, POLLIN, 0};
                poll(&p, 1, WAIT_MS);
                if (over("slow reader"))
                    return;
            } else {
                tick += ms / 1e3;
                double wait = tick - now();
                if (wait > 0)
                    usleep((useconds_t)(wait * 1e6));
            }
        }
    });

    unsigned char first[8];
    stream_fill(first, 0, 8);
    write_all(sender, first, 8, "sender");
    sent = 8;
    double join_by = now() + JOIN_SECONDS;
    while (!joined && !stopped) {
        if (now() > join_by)
            fail("the fast reader did not join within %d s", JOIN_SECONDS);
        usleep(1000);
    }

    std::vector<unsigned char> block(BLOCK);
    double start = now();
    mid = start + seconds / 2;
    uint64_t off = 8;
    while (now() < start + seconds && !stopped) {
        stream_fill(block.data(), off, BLOCK);
        // A partial write counts: the relay has taken those bytes.
        size_t done = 0;
        while (done < BLOCK && now() < start + seconds && !stopped) {
            ssize_t w = write(sender, block.data() + done, BLOCK - done);
            if (w > 0)
                done += w;
            else if (w == -1 && errno != EAGAIN && errno != EINTR)
                fail("sender: write: %s", strerror(errno));
        }
        off += done;
        sent = off;
    }
    end = now();
    usleep(2 * WAIT_MS * 1000); // the readers note where they were
    released = true;
    sending = false;
    sr.join();
    if (slow_dropped && slow_at_end == 0)
        slow_at_end = slow_check.got; // its rate until it was dropped
    fr.join();
    close(fast);
    close(slow);
    close(sender);
    if (stopped)
        return 1;
    if (!slow_dropped && slow_check.got != sent) {
        fprintf(stderr, "chat-load: pace: FAIL: slow reader: %llu of %llu bytes\n",
                (unsigned long long)slow_check.got, (unsigned long long)sent.load());
        return 1;
    }
    double half = end - mid;
    printf("pace seconds=%g bytes=%d ms=%d fast_kbs=%.1f slow_kbs=%.1f max_gap_ms=%.1f "
           "long_gaps=%d dropped=%d mb=%.2f\n",
           seconds, bytes, ms, (fast_at_end - fast_at_mid) / half / 1e3,
           (slow_at_end - slow_at_mid) / half / 1e3, max_gap * 1e3, long_gaps, slow_dropped ? 1 : 0,
           sent / 1e6);
    return 0;
}

[[noreturn]] static void usage()
{
    fprintf(stderr, "usage: chat-load [-h host] -p port [-P relay-pid] workload\n"
                    "       chat-load -d chunk workload   (no relay: peers connected directly,\n"
                    "                                      the sender writing chunk bytes a time)\n"
                    "workloads:\n"
                    "  fanout K MB        one sender streams MB megabytes to K receivers\n"
                    "  rtt IDLE COUNT     COUNT round trips of 64 bytes beside IDLE idle peers\n"
                    "  talkers PEERS N    every peer sends N lines of 40 bytes at once\n"
                    "  idle SECONDS       relay CPU time with 2 idle peers (needs -P)\n"
                    "  stall SECONDS [N]  a stream beside N peers (1) that never read\n"
                    "  pace SECONDS B MS [RCVBUF]\n"
                    "                     a stream to a fast reader beside one that takes B\n"
                    "                     bytes every MS ms (its receive buffer RCVBUF bytes)\n");
    exit(1);
}

int main(int argc, char *argv[])
{
    // A relay that drops a peer must show as a fault, not kill us.
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    int c;
    while ((c = getopt(argc, argv, "h:p:d:P:")) != -1) {
        switch (c) {
        case 'h':
            host = optarg;
            break;
        case 'p':
            port = optarg;
            break;
        case 'd':
            direct_chunk = atoi(optarg);
            break;
        case 'P':
            relay_pid = atoi(optarg);
            break;
        default:
            usage();
        }
    }
    argv += optind;
    argc -= optind;
    if (argc < 2 || (direct_chunk <= 0 && port == nullptr))
        usage();

    std::string w = argv[0];
    double x = atof(argv[1]), y = argc > 2 ? atof(argv[2]) : 0;
    int rv;
    if (w == "fanout" && argc == 3 && x >= 1 && y > 0)
        rv = fanout((int)x, y);
    else if (w == "rtt" && argc == 3 && x >= 0 && y >= 1)
        rv = rtt((int)x, (int)y);
    else if (w == "talkers" && argc == 3 && y >= 1)
        rv = talkers((int)x, (int)y);
    else if (w == "idle" && argc == 2 && x > 0)
        rv = idle(x);
    else if (w == "stall" && (argc == 2 || (argc == 3 && y >= 1)) && x > 0)
        rv = stall(x, argc == 3 ? (int)y : 1);
    else if (w == "pace" && (argc == 4 || argc == 5) && x > 0 && y >= 1 && atoi(argv[3]) >= 1)
        rv = pace(x, (int)y, atoi(argv[3]), argc == 5 ? atoi(argv[4]) : 0);
    else
        usage();
    if (rv != 0 && !fault.empty())
        fprintf(stderr, "chat-load: %s: FAIL: %s\n", w.c_str(), fault.c_str());
    return rv;
}
