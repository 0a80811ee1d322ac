// The programs in the environment around them rather than on the wire: a
// name server that fails, closed standard streams, input piped in faster
// than the network takes it, a descriptor limit, a standard output nobody
// reads, a server that is down, and a client handed its own target port as
// its source port.  One test body per behaviour over the programs it
// concerns.
#include "common.h"
#include "stress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace harness
{
namespace
{

using Clock = std::chrono::steady_clock;

bool windows_line_on_linux(const Program &p)
{
    return p.line == Line::windows && p.build == Build::for_linux;
}

std::vector<std::string> server_args(const Program &p, int port)
{
    std::vector<std::string> args = {"s", std::to_string(port)};
    if (p.line == Line::windows)
        args.push_back("127.0.0.1");
    return args;
}

std::string try_line(const Program &p, const std::string &host, int port)
{
    return "^II " + literal(p.texts->client_attempt) + ": connect try to " + literal(host) +
           " \\(.*\\) port " + std::to_string(port) + " socket [0-9]+$";
}

// A listener on `local`:port.
std::unique_ptr<Listener> listen_on(const char *local, int port)
{
    int fd = bound_socket(local, port);
    if (fd == -1 || listen(fd, 10) == -1) {
        if (fd != -1)
            close(fd);
        return nullptr;
    }
    return std::make_unique<Listener>(fd, port);
}

// Lines of text, numbered so that a lost or repeated one shows, each
// `width` bytes with its newline: what a keyboard or a file piped in sends.
std::string numbered_lines(const char *tag, int count, int width)
{
    std::string text;
    for (int i = 0; i < count; i++) {
        std::string line = std::string(tag) + " " + std::to_string(i) + " ";
        line.resize(width - 1, char('a' + i % 26));
        text += line + "\n";
    }
    return text;
}

// Where two texts first differ, for a failure message.
std::string first_difference(const std::string &got, const std::string &want)
{
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        i++;
    return "got " + std::to_string(got.size()) + " of " + std::to_string(want.size()) +
           " bytes, the first difference at byte " + std::to_string(i);
}

// A program that must end in order: status 1 by exit, never a signal.
void expect_orderly_end(Process &proc)
{
    auto st = proc.wait_exit(5000ms);
    ASSERT_TRUE(st) << "still running; " << proc.transcript();
    EXPECT_TRUE(st->exited && st->code == 1) << st->describe();
}

// A server that comes up on port (which must be free to bind) is found by
// the client's next attempt within `within`, and what it sends is shown.
void expect_found_by(Process &client, int port, Ms within)
{
    std::unique_ptr<Listener> server = Listener::open(Family::v4, port);
    ASSERT_TRUE(server) << "the port is still held: " << last_error();
    std::unique_ptr<Peer> peer = server->accept(within);
    ASSERT_TRUE(peer) << client.transcript();
    ASSERT_TRUE(peer->send_all("at last\n"));
    EXPECT_TRUE(client.expect_line(Stream::out, "^at last$")) << client.transcript();
}

// ---------------------------------------------------------------------------
// The native line names peers and servers by reverse lookup.  Without a
// name server that answers (or a descriptor to ask one with) the lookup
// fails; the program warns, names the address by its number and goes on.

class LookupTest : public PrivateNetworkTest
{
};

TEST_P(LookupTest, PeerWithoutANameIsNamedByItsNumber)
{
    Server s = start_server(p);
    ASSERT_GE(s.listen_socket, 0);
    std::unique_ptr<Peer> stranger = connect_from("127.0.0.2", s.port);
    ASSERT_TRUE(stranger) << last_error();
    ASSERT_TRUE(s.proc->expect_line(Stream::err, "^WW getnameinfo: .+$")) << s.proc->transcript();
    ASSERT_TRUE(s.proc->expect_line(Stream::out, literal(p.texts->server_handle) +
                                                     ": new connection 127\\.0\\.0\\.2 on socket"))
        << s.proc->transcript();

    // The relay goes on, for the stranger and for a peer it can name.
    Member friendly = join(s, p);
    ASSERT_TRUE(friendly.peer);
    ASSERT_TRUE(stranger->send_all("from afar\n"));
    EXPECT_EQ(friendly.peer->recv_exact(10, 5000ms), "from afar\n");
    ASSERT_TRUE(friendly.peer->send_all("welcome\n"));
    EXPECT_EQ(stranger->recv_exact(8, 5000ms), "welcome\n");
    EXPECT_TRUE(s.proc->running()) << s.proc->transcript();
    EXPECT_EQ(s.proc->count_lines(Stream::err, "."), 1) << s.proc->err();
}

TEST_P(LookupTest, ServerWithoutANameIsNamedByItsNumber)
{
    int port = free_port();
    std::unique_ptr<Listener> server = listen_on("127.0.0.2", port);
    ASSERT_TRUE(server) << last_error();
    auto client = launch(p, {"c", "127.0.0.2", std::to_string(port)});
    ASSERT_TRUE(client->expect_line(Stream::err, "^WW getnameinfo: .+$")) << client->transcript();
    ASSERT_TRUE(client->expect_line(
        Stream::out, literal(p.texts->client_attempt) +
                         ": connect try to 127\\.0\\.0\\.2 \\(127\\.0\\.0\\.2\\) port " +
                         std::to_string(port) + " socket [0-9]+$"))
        << client->transcript();
    std::unique_ptr<Peer> peer = server->accept(5000ms);
    ASSERT_TRUE(peer) << "the client did not connect";
    ASSERT_TRUE(peer->send_all("hello\n"));
    EXPECT_TRUE(client->expect_line(Stream::out, "^hello$")) << client->transcript();
    EXPECT_TRUE(client->running()) << client->transcript();
}

INSTANTIATE_TEST_SUITE_P(Programs, LookupTest, ::testing::ValuesIn(programs_where(native_line)),
                         ProgramName());

// ---------------------------------------------------------------------------
// Input piped in faster than the network takes it: the client sends every
// byte, in order, waiting for room, and while it waits it goes on
// receiving, so that it and a peer that both wait to send cannot lock each
// other.  The server here sends a megabyte without reading, then reads.
// Small socket buffers, in a network of the test's own, make both
// directions fill at once.

class UploadTest : public PrivateNetworkTest
{
  protected:
    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(set_tcp_buffers(4096));
    }
};

TEST_P(UploadTest, EveryTypedByteArrivesWhileTheClientKeepsReceiving)
{
    // Whatever one read takes on the native line; a line per keyboard poll
    // on the others, so fewer and shorter.
    const std::string upload =
        p.line == Line::native ? numbered_lines("up", 4000, 1000) : numbered_lines("up", 120, 1000);
    const std::string download = numbered_lines("down", 1000, 1000);

    int port = free_port();
    std::unique_ptr<Listener> server = Listener::open(Family::v4, port);
    ASSERT_TRUE(server) << last_error();
    auto client = launch(p, {"c", "127.0.0.1", std::to_string(port)});
    std::unique_ptr<Peer> peer = server->accept(5000ms);
    ASSERT_TRUE(peer) << "the client did not connect";
    // What the client prints of its own comes before the download.
    ASSERT_TRUE(client->expect_line(Stream::out, try_line(p, "127.0.0.1", port)))
        << client->transcript();
    if (p.texts->client_connect != nullptr) {
        ASSERT_TRUE(client->expect_line(Stream::out, "connect success")) << client->transcript();
    }

    size_t shown = client->out().size();
    auto typing = std::async(std::launch::async, [&] { return client->write_stdin(upload); });
    // The client fills its socket with the upload, unread here; it must read
    // this meanwhile, or neither side gets on.
    EXPECT_TRUE(peer->send_all(download, 60000ms))
        << "the client stopped receiving; " << client->transcript();
    // A server that does not read for a second: a keyboard too fills the
    // socket by then.
    usleep(1000000);
    std::string arrived = peer->recv_exact(upload.size(), 60000ms);
    EXPECT_TRUE(arrived == upload) << first_difference(arrived, upload);
    EXPECT_TRUE(typing.get());

    ASSERT_TRUE(client->wait_bytes(Stream::out, shown + download.size(), 10000ms));
    std::string out = client->out().substr(shown);
    EXPECT_TRUE(out == download) << first_difference(out, download);
    EXPECT_TRUE(client->running()) << client->err();
    EXPECT_EQ(client->err(), "");
}

INSTANTIATE_TEST_SUITE_P(Programs, UploadTest, ::testing::ValuesIn(programs_where(linux_build)),
                         ProgramName());

// ---------------------------------------------------------------------------
// A program started with a standard stream closed.  No socket may take
// that stream's number: the program's own lines, and the bytes it copies
// to standard output, would go into the chat, and standard input would
// read a socket.  Rows: every Linux program, with stdin, stdout or stderr
// closed.

using ClosedStreamRow = std::tuple<Program, std::string>;

// "chat_nix_3_stdout": the program, then the stream closed.
std::string closed_stream_name(const ::testing::TestParamInfo<ClosedStreamRow> &info)
{
    std::string s = std::get<0>(info.param).name + ("_" + std::get<1>(info.param));
    for (char &ch : s)
        if (ch == '-' || ch == '.')
            ch = '_';
    return s;
}

class ClosedStreamTest : public ::testing::TestWithParam<ClosedStreamRow>
{
  protected:
    const Program &p = std::get<0>(GetParam());
    const std::string stream = std::get<1>(GetParam());

    std::string script() const
    {
        const char *fd = stream == "stdin" ? "0" : stream == "stdout" ? "1" : "2";
        return std::string("exec \"$@\" ") + fd + ">&-";
    }

    // The polled lines' clients read their keyboard from the start: without
    // one they end, in order, at once.  A server goes on without it.
    bool keyboard_ends() const { return stream == "stdin" && p.line != Line::native; }
};

TEST_P(ClosedStreamTest, ClientKeepsItsSocketOutOfTheStream)
{
    int port = free_port();
    std::unique_ptr<Listener> server = Listener::open(Family::v4, port);
    ASSERT_TRUE(server) << last_error();
    auto client = launch_in_shell(p, script(), {"c", "127.0.0.1", std::to_string(port)});
    std::unique_ptr<Peer> peer = server->accept(5000ms);
    ASSERT_TRUE(peer) << "the client did not connect; " << client->transcript();
    ASSERT_TRUE(peer->send_all("ping\n"));
    // Nothing comes back: no "II" line, no echo of what arrived.
    EXPECT_EQ(peer->recv_some(1500ms), "") << client->transcript();
    if (keyboard_ends())
        return expect_orderly_end(*client);

    // Lost, the connection is warned about (into the closed stream, if that
    // is stderr) and the client goes on: stage 0 ends in order.
    peer->close();
    if (p.stage == 0)
        return expect_orderly_end(*client);
    std::unique_ptr<Peer> again = server->accept(8000ms);
    ASSERT_TRUE(again) << "the client did not come back; " << client->transcript();
    EXPECT_EQ(again->recv_some(1000ms), "") << client->transcript();
    EXPECT_TRUE(client->running()) << client->transcript();
}

TEST_P(ClosedStreamTest, ServerKeepsItsSocketsOutOfTheStream)
{
    int port = free_port();
    auto server = launch_in_shell(p, script(), server_args(p, port));

    std::unique_ptr<Peer> a, b;
    for (auto start = Clock::now(); !a && since(start) < 5000ms;) {
        a = Peer::connect(Family::v4, port, 1000ms);
        if (!a)
            usleep(50000);
    }
    ASSERT_TRUE(a) << "the server does not listen; " << server->transcript();
    b = Peer::connect(Family::v4, port);
    ASSERT_TRUE(b);
    // Until a has joined, what b says reaches nobody: say it until it does.
    std::string heard;
    for (auto start = Clock::now(); heard.empty() && since(start) < 5000ms;) {
        ASSERT_TRUE(b->send_all("hello\n"));
        heard = a->recv_some(200ms);
    }
    heard += a->recv_some(500ms);
    ASSERT_FALSE(heard.empty()) << server->transcript();
    // Only what b said, whole: none of the relay's own lines.
    EXPECT_EQ(heard.size() % 6, 0u) << heard;
    for (size_t i = 0; i < heard.size(); i += 6)
        EXPECT_EQ(heard.substr(i, 6), "hello\n") << heard;
    EXPECT_EQ(b->recv_some(500ms), "");
    EXPECT_TRUE(server->running()) << server->transcript();
}

std::vector<ClosedStreamRow> closed_stream_rows()
{
    std::vector<ClosedStreamRow> rows;
    for (const Program &p : programs_where(linux_build))
        for (const char *stream : {"stdin", "stdout", "stderr"})
            rows.emplace_back(p, stream);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Programs, ClosedStreamTest, ::testing::ValuesIn(closed_stream_rows()),
                         closed_stream_name);

// ---------------------------------------------------------------------------
// A server out of descriptors: the peer it cannot accept is taken off the
// queue and closed, with one "WW accept" line, and the server goes on
// without spinning.  Under a limit of 12 a Linux server serves 7 peers.

class DescriptorLimitTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
};

TEST_P(DescriptorLimitTest, PeersBeyondTheLimitAreTurnedAwayOnce)
{
    const int peers = 15;
    int port = free_port();
    auto server = launch_in_shell(p, "ulimit -n 12 && exec \"$@\"", server_args(p, port));
    ASSERT_TRUE(server->expect_line(Stream::out, literal(p.texts->server_open) + ": listen on"))
        << server->transcript();

    // One at a time, each answered before the next: accepted or refused.
    std::string accepted = literal(p.texts->server_handle) + ": new connection";
    std::vector<std::unique_ptr<Peer>> peer;
    for (int i = 0; i < peers; i++) {
        peer.push_back(Peer::connect(Family::v4, port));
        ASSERT_TRUE(peer.back()) << last_error();
        auto answered = [&] {
            return server->count_lines(Stream::out, accepted) +
                       server->count_lines(Stream::err, "^WW accept") >
                   i;
        };
        for (auto start = Clock::now(); !answered() && since(start) < 5000ms;)
            usleep(10000);
        ASSERT_TRUE(answered()) << "peer " << i << " not answered; " << server->transcript();
    }

    // Quiet now: no line and no CPU time while the peers wait.
    long cpu = cpu_ticks(server->pid());
    size_t err = server->err().size();
    usleep(1000000);
    EXPECT_LT(cpu_ticks(server->pid()) - cpu, 20) << "the server spins";
    EXPECT_EQ(server->err().size(), err) << server->err().substr(err, 2000);
    ASSERT_TRUE(server->running()) << server->transcript();

    // Those turned away were closed at once; the others stay.
    std::vector<Peer *> served, refused;
    for (auto &each : peer)
        (each->wait_eof(50ms) ? refused : served).push_back(each.get());
    EXPECT_EQ(server->count_lines(Stream::err, "^WW accept: "), int(refused.size()))
        << server->err();
    EXPECT_GE(refused.size(), 1u);
    EXPECT_GE(served.size(), 2u);
    EXPECT_EQ(server->count_lines(Stream::out, accepted), int(served.size()));

    // Those it serves chat; one that leaves makes room for a new one.
    ASSERT_TRUE(served[0]->send_all("still here\n"));
    EXPECT_EQ(served[1]->recv_exact(11, 5000ms), "still here\n");
    served[0]->close();
    ASSERT_TRUE(server->expect_line(Stream::out, "connection closed")) << server->transcript();
    auto newcomer = Peer::connect(Family::v4, port);
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(server->expect_line(Stream::out, accepted)) << server->transcript();
    ASSERT_TRUE(newcomer->send_all("hi\n"));
    EXPECT_EQ(served[1]->recv_exact(3, 5000ms), "hi\n");
}

INSTANTIATE_TEST_SUITE_P(Programs, DescriptorLimitTest,
                         ::testing::ValuesIn(programs_where(linux_build)), ProgramName());

// ---------------------------------------------------------------------------
// A standard output that nobody reads any more (a pipe whose reader has
// gone): no program dies of SIGPIPE.  A server goes on relaying; a client
// ends in order at the first received bytes it cannot write.

class BrokenOutputTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
    std::string fifo;
    int reader = -1;

    void SetUp() override
    {
        char dir[] = "/tmp/chat-fifo-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        fifo = std::string(dir) + "/out";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        // Read and write: the open does not wait for a writer.
        reader = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_NE(reader, -1);
    }

    void TearDown() override
    {
        if (reader != -1)
            close(reader);
        unlink(fifo.c_str());
        rmdir(fifo.substr(0, fifo.rfind('/')).c_str());
    }

    std::unique_ptr<Process> start(const std::vector<std::string> &args)
    {
        return launch_in_shell(p, "exec \"$@\" >'" + fifo + "'", args);
    }

    // Reads the pipe until `text` has come, then closes its only reader.
    bool read_until_then_close(const std::string &text)
    {
        std::string got;
        for (auto start = Clock::now(); got.find(text) == std::string::npos;) {
            struct pollfd pfd = {reader, POLLIN, 0};
            if (since(start) > 5000ms * p.time_factor())
                return false;
            if (poll(&pfd, 1, 100) == 1) {
                char buf[4096];
                ssize_t n = read(reader, buf, sizeof buf);
                if (n > 0)
                    got.append(buf, n);
            }
        }
        close(reader);
        reader = -1;
        return true;
    }
};

TEST_P(BrokenOutputTest, ServerGoesOnRelaying)
{
    int port = free_port();
    auto server = start(server_args(p, port));
    ASSERT_TRUE(read_until_then_close("listen on socket")) << server->transcript();
    // Each peer is announced into the broken pipe.
    auto a = Peer::connect(Family::v4, port);
    auto b = Peer::connect(Family::v4, port);
    ASSERT_TRUE(a && b);
    std::string heard;
    for (auto start = Clock::now(); heard.empty() && since(start) < 5000ms;) {
        ASSERT_TRUE(b->send_all("x"));
        heard = a->recv_some(200ms);
    }
    EXPECT_FALSE(heard.empty()) << server->transcript();
    auto st = server->wait_exit(500ms);
    EXPECT_FALSE(st) << st->describe() << "; " << server->transcript();
}

TEST_P(BrokenOutputTest, ClientEndsInOrderOnTheFirstBytesItCannotWrite)
{
    int port = free_port();
    std::unique_ptr<Listener> listener = Listener::open(Family::v4, port);
    ASSERT_TRUE(listener);
    auto client = start({"c", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(read_until_then_close("connect try")) << client->transcript();
    std::unique_ptr<Peer> peer = listener->accept(5000ms);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->send_all("hello\n"));
    ASSERT_NO_FATAL_FAILURE(expect_orderly_end(*client));
    const char *text = p.line == Line::native ? "writebytes == readbytes && \"write\""
                                              : "writebytes == readbytes && \"fwrite\"";
    EXPECT_TRUE(client->expect_line(Stream::err, check_report(p, p.texts->client_read, text)))
        << client->err();
}

INSTANTIATE_TEST_SUITE_P(Programs, BrokenOutputTest,
                         ::testing::ValuesIn(programs_where(linux_build)), ProgramName());

// ---------------------------------------------------------------------------
// The Windows line's client while its server is down.  A Windows host
// takes a second or more to give up on a refused connect, so built for
// Linux the client tries about once a second, never in a busy loop; stage
// 0 is never told and waits in silence.

class RefusedConnectTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
};

TEST_P(RefusedConnectTest, TriesAboutOnceASecond)
{
    int port = free_port();
    auto client = launch(p, {"c", "127.0.0.1", std::to_string(port)});
    std::string attempt = try_line(p, "127.0.0.1", port);
    ASSERT_TRUE(client->expect_line(Stream::out, attempt)) << client->transcript();
    auto last = Clock::now();
    long cpu = cpu_ticks(client->pid());
    if (p.stage == 0) {
        EXPECT_FALSE(client->expect_line(Stream::out, attempt, 3000ms)) << client->out();
    } else {
        for (int i = 0; i < 3; i++) {
            ASSERT_TRUE(client->expect_line(Stream::out, attempt, 3000ms)) << client->transcript();
            Ms gap = since(last);
            last = Clock::now();
            EXPECT_GE(gap.count(), 950) << "attempt " << i;
            EXPECT_LE(gap.count(), 2000) << "attempt " << i;
        }
    }
    EXPECT_LT(cpu_ticks(client->pid()) - cpu, 20) << "the client spins";
    EXPECT_LT(client->out().size(), 1000u);
    EXPECT_EQ(client->err(), "");
    if (p.stage == 0)
        return;

    // A server that comes up is found at the next attempt.
    expect_found_by(*client, port, 3000ms);
}

INSTANTIATE_TEST_SUITE_P(Programs, RefusedConnectTest,
                         ::testing::ValuesIn(programs_where(windows_line_on_linux)), ProgramName());

// ---------------------------------------------------------------------------
// A client handed its target port as its own source port connects to
// itself.  Here that is made certain: a private network namespace whose
// outgoing connections take the target port first.  The connect counts as
// refused, with its line's warning, and the port is free again for the
// server that comes up later.

class SelfConnectTest : public PrivateNetworkTest
{
  protected:
    int port = 0;

    void SetUp() override
    {
        PrivateNetworkTest::SetUp();
        if (IsSkipped())
            return;
        port = free_port();
        // The target first; the next port once a server holds the target.
        ASSERT_TRUE(set_local_port_range(port, port + 1));
    }
};

TEST_P(SelfConnectTest, ConnectionToItselfIsRefused)
{
    auto client = launch(p, {"c", "127.0.0.1", std::to_string(port)});
    ASSERT_TRUE(client->expect_line(Stream::out, try_line(p, "127.0.0.1", port)))
        << client->transcript();
    if (p.texts->client_connect != nullptr) {
        std::string server =
            p.stage == 0 ? "" : "127\\.0\\.0\\.1 port " + std::to_string(port) + " ";
        std::string level = p.stage == 0 ? "EE " : "WW ";
        EXPECT_TRUE(client->expect_line(
            Stream::err, "^" + level + literal(p.texts->client_connect) + ": connect fail to " +
                             server + "socket [0-9]+: Connection refused$"))
            << client->transcript();
        EXPECT_EQ(client->count_lines(Stream::out, "connect success"), 0) << client->out();
    } else {
        // The Windows line warns of no refusal: it tries again (stage 0,
        // never told, waits), and what is typed meanwhile never comes back.
        ASSERT_TRUE(client->write_stdin("to myself\n"));
        if (p.stage == 0)
            usleep(2000000);
        else
            EXPECT_TRUE(client->expect_line(Stream::out, try_line(p, "127.0.0.1", port), 3000ms))
                << client->transcript();
        EXPECT_EQ(client->out().find("to myself"), std::string::npos) << client->out();
        if (p.stage == 0) {
            EXPECT_TRUE(client->running()) << client->transcript();
            return;
        }
    }
    if (p.stage == 0)
        return expect_orderly_end(*client);

    expect_found_by(*client, port, 8000ms);
}

INSTANTIATE_TEST_SUITE_P(Programs, SelfConnectTest,
                         ::testing::ValuesIn(programs_where(linux_build)), ProgramName());

} // namespace
} // namespace harness
