#include "send_contract.h"

#include <stdlib.h>
#ifdef _WIN32
#include <process.h>
#endif

#include <chrono>
#include <future>
#include <thread>

namespace
{

using namespace std::chrono_literals;

// More than loopback holds in flight while the peer reads nothing, so that
// the send has to wait for room.
const int BULK = 16 << 20;

std::string bulk(void)
{
    std::string data(BULK, '\0');
    unsigned x = 12345;
    for (char &c : data) {
        x = x * 1103515245 + 12345;
        c = (char)(x >> 16);
    }
    return data;
}

std::string failed(const send_impl &impl, const char *what, int rv)
{
    int error = impl.error();
    return std::string(what) + ": returned " + std::to_string(rv) + ", error " +
           std::to_string(error) + " (" + impl.error_name(error) + ")";
}

// Everything the peer receives until the stream ends.
std::string receive_all(const send_impl &impl, handle peer)
{
    std::string got;
    char buf[65536];
    int n;
    while ((n = impl.peer_receive(peer, buf, sizeof buf)) > 0)
        got.append(buf, n);
    return got;
}

// What send_all wrote to out.
std::string written(FILE *out)
{
    std::string text;
    fflush(out);
    rewind(out);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, out)) > 0)
        text.append(buf, n);
    return text;
}

// A file for what the send receives, gone once closed.  The Windows
// runtime's tmpfile writes to the root of the current drive, which need not
// be writable.
FILE *scratch_file(void)
{
#ifdef _WIN32
    const char *dir = getenv("TEMP");
    std::string path = std::string(dir != NULL ? dir : ".") + "\\send-contract-" +
                       std::to_string(_getpid()) + ".tmp";
    return fopen(path.c_str(), "w+bD");
#else
    return tmpfile();
#endif
}

// A connected pair and a file for what the send receives, closed at the end.
struct fixture {
    const send_impl &impl;
    handle ours = -1, peer = -1;
    FILE *out = scratch_file();
    std::string setup_error;

    explicit fixture(const send_impl &i) : impl(i)
    {
        if (!impl.pair(&ours, &peer))
            setup_error = failed(impl, "no connected pair", -1);
        else if (out == NULL)
            setup_error = "no file for what is received";
    }
    ~fixture()
    {
        if (ours != -1)
            impl.close(ours);
        if (peer != -1)
            impl.close(peer);
        if (out != NULL)
            fclose(out);
    }
};

// The peer sends a line, reads nothing for a while, then everything: the
// send waits, shows the line meanwhile, and completes whole and in order.
std::string waits_for_a_peer_that_reads_late(const send_impl &impl)
{
    fixture f(impl);
    if (!f.setup_error.empty())
        return f.setup_error;
    const std::string line = "from the peer while it reads nothing\n";
    if (impl.peer_send(f.peer, line.data(), (int)line.size()) != (int)line.size())
        return failed(impl, "the peer's line", -1);
    auto got = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(300ms);
        return receive_all(impl, f.peer);
    });
    const std::string data = bulk();
    int rv = impl.send_all(f.ours, data.data(), BULK, f.out);
    impl.end_stream(f.ours);
    std::string received = got.get();
    if (rv != BULK)
        return failed(impl, "send_all", rv);
    if (received.size() != data.size() || received != data)
        return "returned " + std::to_string(rv) + " but the peer got " +
               std::to_string(received.size()) + " bytes" +
               (received.size() == data.size() ? ", in another order" : "");
    std::string shown = written(f.out);
    if (shown != line)
        return "wrote \"" + shown + "\" to out while it waited";
    return "";
}

// The socket was readable before the send; the send took what was waiting
// to out, so a receive after it finds nothing, as no event.
std::string empties_a_socket_seen_readable(const send_impl &impl)
{
    fixture f(impl);
    if (!f.setup_error.empty())
        return f.setup_error;
    const std::string line = "waiting to be read\n";
    impl.peer_send(f.peer, line.data(), (int)line.size());
    if (!impl.readable(f.ours, 2000))
        return "the peer's line never made the socket readable";
    auto got = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);
        return receive_all(impl, f.peer).size();
    });
    const std::string data = bulk();
    int rv = impl.send_all(f.ours, data.data(), BULK, f.out);
    char buf[64];
    int after = impl.receive_now(f.ours, buf, sizeof buf);
    int error = impl.error();
    impl.end_stream(f.ours);
    got.get();
    if (rv != BULK)
        return failed(impl, "send_all", rv);
    if (written(f.out) != line)
        return "the waiting line did not go to out";
    if (after != -1 || error != impl.would_block)
        return "a receive after the send: returned " + std::to_string(after) + ", error " +
               impl.error_name(error) + ", not " + impl.error_name(impl.would_block);
    return "";
}

// The peer goes while the send waits for room: it ends, it does not hang.
std::string fails_when_the_peer_goes_while_it_waits(const send_impl &impl, bool reset)
{
    fixture f(impl);
    if (!f.setup_error.empty())
        return f.setup_error;
    std::thread peer([&] {
        std::this_thread::sleep_for(200ms);
        if (reset) {
            // Closed with unread bytes, the connection is reset.
            impl.close(f.peer);
            f.peer = -1;
        } else {
            impl.end_stream(f.peer);
        }
    });
    const std::string data = bulk();
    int rv = impl.send_all(f.ours, data.data(), BULK, f.out);
    int error = impl.error();
    peer.join();
    if (rv != -1)
        return failed(impl, "send_all to a peer that went", rv);
    if (reset ? !impl.gone(error) : error != impl.ended)
        return failed(impl, reset ? "send_all to a reset peer" : "send_all to an ended stream", rv);
    return "";
}

std::string fails_when_the_peer_resets_while_it_waits(const send_impl &impl)
{
    return fails_when_the_peer_goes_while_it_waits(impl, true);
}

std::string fails_when_the_peer_ends_its_stream_while_it_waits(const send_impl &impl)
{
    return fails_when_the_peer_goes_while_it_waits(impl, false);
}

// A peer already gone: the next send fails with the system's reason.
std::string fails_on_a_peer_gone_before(const send_impl &impl)
{
    fixture f(impl);
    if (!f.setup_error.empty())
        return f.setup_error;
    // A byte the peer never reads, so that its close resets the connection.
    if (impl.send_all(f.ours, "x", 1, f.out) != 1)
        return failed(impl, "send_all of one byte", -1);
    std::this_thread::sleep_for(50ms);
    impl.close(f.peer);
    f.peer = -1;
    if (!impl.readable(f.ours, 2000))
        return "the reset never made the socket readable";
    int rv = impl.send_all(f.ours, "more", 4, f.out);
    if (rv != -1 || !impl.gone(impl.error()))
        return failed(impl, "send_all to a reset peer", rv);
    return "";
}

// A peer that closed: the system may take the first send, which the peer
// answers with a reset; a later one fails, and raises no SIGPIPE.
std::string fails_on_a_peer_closed_before(const send_impl &impl)
{
    fixture f(impl);
    if (!f.setup_error.empty())
        return f.setup_error;
    impl.close(f.peer);
    f.peer = -1;
    if (!impl.readable(f.ours, 2000))
        return "the close never made the socket readable";
    for (int i = 0; i < 3; i++) {
        int rv = impl.send_all(f.ours, "after the close\n", 16, f.out);
        if (rv == -1)
            return impl.gone(impl.error()) ? "" : failed(impl, "send_all to a closed peer", rv);
        if (rv != 16)
            return failed(impl, "send_all to a closed peer", rv);
        std::this_thread::sleep_for(50ms);
    }
    return "three sends to a closed peer went without an error";
}

// A handle closed before the send names no socket.
std::string fails_on_a_closed_socket(const send_impl &impl)
{
    fixture f(impl);
    if (!f.setup_error.empty())
        return f.setup_error;
    impl.close(f.ours);
    int rv = impl.send_all(f.ours, "x", 1, f.out);
    int error = impl.error();
    f.ours = -1;
    if (rv != -1 || error != impl.not_a_socket)
        return failed(impl, "send_all on a closed socket", rv);
    return "";
}

// A connect still pending is not waited for: had it been, the send would
// go once the connect completes, or fail only when it fails.
std::string fails_at_once_on_a_pending_connect(const send_impl &impl)
{
    handle ours, held[2];
    if (!impl.pending(&ours, held))
        return failed(impl, "no pending connect", -1);
    auto call = std::async(std::launch::async, [&] {
        int rv = impl.send_all(ours, "typed\n", 6, stdout);
        return std::make_pair(rv, impl.error());
    });
    std::string result;
    if (call.wait_for(1500ms) != std::future_status::ready) {
        result = "still waiting on the pending connect after 1.5 s";
        // The connect then fails, at the next try of its SYN.
        impl.close(held[0]);
        impl.close(held[1]);
        held[0] = held[1] = -1;
    }
    std::pair<int, int> rv = call.get();
    if (result.empty() && (rv.first != -1 || rv.second != impl.not_connected))
        result = "returned " + std::to_string(rv.first) + ", error " + impl.error_name(rv.second) +
                 ", not " + impl.error_name(impl.not_connected);
    for (handle h : {ours, held[0], held[1]})
        if (h != -1)
            impl.close(h);
    return result;
}

} // namespace

const send_case send_cases[] = {
    {"WaitsForAPeerThatReadsLate", waits_for_a_peer_that_reads_late},
    {"EmptiesASocketSeenReadable", empties_a_socket_seen_readable},
    {"FailsWhenThePeerResetsWhileItWaits", fails_when_the_peer_resets_while_it_waits},
    {"FailsWhenThePeerEndsItsStreamWhileItWaits",
     fails_when_the_peer_ends_its_stream_while_it_waits},
    {"FailsOnAPeerGoneBefore", fails_on_a_peer_gone_before},
    {"FailsOnAPeerClosedBefore", fails_on_a_peer_closed_before},
    {"FailsOnAClosedSocket", fails_on_a_closed_socket},
    {"FailsAtOnceOnAPendingConnect", fails_at_once_on_a_pending_connect},
};
const int send_case_count = sizeof send_cases / sizeof send_cases[0];
