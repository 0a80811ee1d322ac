// The programs under valgrind's memory checker: a relay serving the load
// generator's talkers, and the stage 5-8 programs ending through exit(1)
// once their table holds an object, which it must then delete.
#include <csignal>
#include <regex>
#include <sstream>

#include "common.h"

namespace harness
{
namespace
{

const char valgrind[] = CHAT_VALGRIND;
const char chat_load[] = CHAT_LOAD;
const int error_status = 86; // valgrind's status when it found an error
const int slow = 10;         // a program under valgrind starts and runs this much slower

// p run with args under the memory checker.  A lost block of any kind is an
// error; every block still in use at the end is listed with its stack.
std::vector<std::string> memcheck(const Program &p, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {valgrind,
                                     "--tool=memcheck",
                                     "--error-exitcode=" + std::to_string(error_status),
                                     "--leak-check=full",
                                     "--show-leak-kinds=all",
                                     "--errors-for-leak-kinds=definite,indirect,possible"};
    for (const std::string &word : p.command(args))
        argv.push_back(word);
    return argv;
}

SpawnOptions under_valgrind(const Program &p)
{
    SpawnOptions opt;
    opt.env = p.environment();
    opt.time_factor = slow * p.time_factor();
    return opt;
}

// True when valgrind's summary, on stderr, counts no error at all.
bool no_errors(const Process &proc)
{
    return proc.count_lines(Stream::err, "^==[0-9]+== ERROR SUMMARY: 0 errors ") == 1;
}

// The files of core/, by name without the extension.
const char core_files[] = "check|strcpy_s|keyboard|output|lookup|relay|sockets|send_all|forward|"
                          "winsock_[a-z_]+|wsa_[a-z_]+";

// The loss records of blocks still in use at the end that the program or
// core/ allocated: a frame of their stack is in one of our source files.
std::vector<std::string> own_blocks_in_use(const Program &p, const std::string &err)
{
    const std::regex own("\\((" + literal(p.deliverable()) + "|" + core_files +
                         ")\\.(cpp|h):[0-9]+\\)");
    std::vector<std::string> found;
    std::istringstream lines(err);
    std::string line, record;
    bool in_record = false, is_own = false;
    while (std::getline(lines, line)) {
        bool frame = line.find("==    at ") != std::string::npos ||
                     line.find("==    by ") != std::string::npos;
        if (line.find(" in loss record ") != std::string::npos) {
            in_record = true;
            is_own = false;
            record = line + "\n";
        } else if (in_record && frame) {
            record += line + "\n";
            is_own = is_own || std::regex_search(line, own);
        } else if (in_record) {
            if (is_own)
                found.push_back(record);
            in_record = false;
        }
    }
    return found;
}

// ---- A relay under load ---------------------------------------------------

class MemcheckRelayTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
};

// 32 peers send 1000 lines of 40 bytes each at once, and every peer must get
// all the others' lines, every byte checked by the load generator.
TEST_P(MemcheckRelayTest, ServesTheTalkersWithNoError)
{
    std::string port = std::to_string(free_port());
    auto relay = Process::spawn(memcheck(p, {"s", port, "127.0.0.1"}), under_valgrind(p));
    ASSERT_TRUE(relay->expect_line(Stream::out, "listen on socket")) << relay->transcript();

    auto load = Process::spawn({chat_load, "-p", port, "talkers", "32", "1000"});
    auto done = load->wait_exit(Ms(150000));
    ASSERT_TRUE(done) << "the load generator is still running";
    EXPECT_TRUE(done->exited && done->code == 0) << done->describe() << "\n" << load->err();
    EXPECT_TRUE(load->expect_line(Stream::out, "^talkers peers=32 lines=1000 seconds=[0-9.]+$"))
        << load->transcript();

    // An error found on the way would have ended it with valgrind's status.
    EXPECT_TRUE(relay->running()) << relay->transcript();
    relay->kill(SIGTERM);
    auto end = relay->wait_exit(Ms(5000));
    ASSERT_TRUE(end) << "the relay outlived SIGTERM";
    EXPECT_EQ(end->signal, SIGTERM) << end->describe() << "\n" << relay->err();
    EXPECT_TRUE(no_errors(*relay)) << relay->err();
}

// The last stage of each line whose programs a factory makes stands for the
// stages before it, whose relay it shares.
INSTANTIATE_TEST_SUITE_P(Relays, MemcheckRelayTest,
                         ::testing::ValuesIn(programs_where([](const Program &p) {
                             return made_by_factory(p) && stands_for_its_line(p) && !under_wine(p);
                         })),
                         ProgramName());

// ---- Ends through exit(1) with the table full of objects --------------------

class MemcheckEndTest;

// One way a program ends through exit(1) after main has had the factory make
// its object: what it applies to, and how a test brings it about.
struct Ending {
    const char *name;
    bool (*applies)(const Program &p);
    void (MemcheckEndTest::*bring_about)();
};

struct EndCase {
    Program program;
    const Ending *ending;
};

void PrintTo(const EndCase &c, std::ostream *os)
{
    *os << c.program.name << " " << c.ending->name;
}

class MemcheckEndTest : public ::testing::TestWithParam<EndCase>
{
  public:
    void busy_port();
    void server_unknown_service();
    void client_unknown_service();
    void keyboard_end();
    void port_out_of_range();

  protected:
    const Program &p = GetParam().program;
    std::unique_ptr<Process> proc;
    std::unique_ptr<Listener> listener;
    std::unique_ptr<Peer> peer;
    std::string report; // the pattern of the stderr line that tells the end

    void start(const std::vector<std::string> &args)
    {
        proc = Process::spawn(memcheck(p, args), under_valgrind(p));
    }
};

// The port is taken: the server ends on its bind check.
void MemcheckEndTest::busy_port()
{
    listener = Listener::open(Family::v4, free_port());
    ASSERT_TRUE(listener) << last_error();
    start({"s", std::to_string(listener->port()), "127.0.0.1"});
    report = check_report(p, p.texts->server_open, p.texts->bind_check);
}

void MemcheckEndTest::server_unknown_service()
{
    start({"s", "no-such-service", "127.0.0.1"});
    report = "^EE " + literal(p.texts->server_open) + " getaddrinfo: ";
}

void MemcheckEndTest::client_unknown_service()
{
    start({"c", "127.0.0.1", "no-such-service"});
    report = "^EE " + literal(p.texts->client_attempt) + " getaddrinfo: ";
}

// Connected, then the keyboard's input ends: the keyboard check.
void MemcheckEndTest::keyboard_end()
{
    listener = Listener::open(Family::v4, free_port());
    ASSERT_TRUE(listener) << last_error();
    start({"c", "127.0.0.1", std::to_string(listener->port())});
    peer = listener->accept(Ms(5000 * slow));
    ASSERT_TRUE(peer) << proc->transcript();
    proc->close_stdin();
    report = check_report(p, p.texts->keyboard, "rv != NULL");
}

// A port beyond 65535: the open refuses it.
void MemcheckEndTest::port_out_of_range()
{
    start({"c", "127.0.0.1", "65537"});
    report = "^EE " + literal(p.texts->client_open) + ": port out of range 65537$";
}

TEST_P(MemcheckEndTest, FreesEveryObjectAtExit)
{
    ASSERT_NO_FATAL_FAILURE((this->*GetParam().ending->bring_about)());
    auto end = proc->wait_exit(Ms(5000));
    ASSERT_TRUE(end) << "still running\n" << proc->transcript();
    EXPECT_TRUE(proc->expect_line(Stream::err, report)) << proc->err();
    // Its own status, not valgrind's: no error and no lost block.
    EXPECT_TRUE(end->exited && end->code == 1) << end->describe() << "\n" << proc->err();
    EXPECT_TRUE(no_errors(*proc)) << proc->err();
    for (const std::string &record : own_blocks_in_use(p, proc->err()))
        ADD_FAILURE() << "still in use at exit:\n" << record;
}

bool any(const Program &)
{
    return true;
}

bool keyboard_ends_it(const Program &p)
{
    return p.does->input_end == InputEnd::ends_on_check;
}

const Ending endings[] = {
    {"busy_port", any, &MemcheckEndTest::busy_port},
    {"server_unknown_service", any, &MemcheckEndTest::server_unknown_service},
    {"client_unknown_service", any, &MemcheckEndTest::client_unknown_service},
    {"keyboard_end", keyboard_ends_it, &MemcheckEndTest::keyboard_end},
    {"port_out_of_range", any, &MemcheckEndTest::port_out_of_range},
};

// Every ending that applies, for every Linux build made by a factory.
std::vector<EndCase> end_cases()
{
    std::vector<EndCase> cases;
    for (const Program &p : programs())
        if (made_by_factory(p) && !under_wine(p))
            for (const Ending &e : endings)
                if (e.applies(p))
                    cases.push_back({p, &e});
    return cases;
}

struct EndCaseName {
    std::string operator()(const ::testing::TestParamInfo<EndCase> &info) const
    {
        std::string s = std::string(info.param.program.name) + "_" + info.param.ending->name;
        for (char &ch : s)
            if (ch == '-')
                ch = '_';
        return s;
    }
};

INSTANTIATE_TEST_SUITE_P(Endings, MemcheckEndTest, ::testing::ValuesIn(end_cases()), EndCaseName());

} // namespace
} // namespace harness
