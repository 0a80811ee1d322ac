// The programs as installed: the tree holds them and nothing else, and each
// one runs from there, prints its usage and relays a chat.  The Linux rows
// are looked for under CHAT_INSTALL_PREFIX, the Windows build's rows under
// CHAT_INSTALL_WIN_PREFIX; the environment may name another tree (a
// package unpacked in a scratch root) in place of the test's own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net.h"
#include "ports.h"
#include "process.h"
#include "programs.h"

namespace harness
{

// Shown by test messages as the build's name.
void PrintTo(Build b, std::ostream *os)
{
    *os << (b == Build::for_linux ? "linux" : "windows");
}

namespace
{

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string setting(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string prefix(Build b)
{
    if (b == Build::for_windows)
        return setting("CHAT_INSTALL_WIN_PREFIX", CHAT_INSTALL_WIN_PREFIX);
    return setting("CHAT_INSTALL_PREFIX", CHAT_INSTALL_PREFIX);
}

std::string installed_path(const Program &p)
{
    return prefix(p.build) + "/bin/" + p.name;
}

// Starts the installed copy of p, under Wine for the Windows build.
std::unique_ptr<Process> run_installed(const Program &p, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {installed_path(p)};
    if (under_wine(p))
        argv.insert(argv.begin(), CHAT_WINE);
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions opt;
    opt.env = p.environment();
    opt.time_factor = p.time_factor();
    opt.err_line_end = p.err_newline();
    return Process::spawn(argv, opt);
}

std::string contents(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<Program> rows_of(Build b)
{
    std::vector<Program> rows;
    for (const Program &p : programs())
        if (p.build == b)
            rows.push_back(p);
    return rows;
}

// Checks that every row is installed in root/bin, can be run by everyone and
// is the program as built; returns their paths relative to root.
std::set<std::string> check_programs(const fs::path &root, const std::vector<Program> &rows)
{
    std::set<std::string> files;
    for (const Program &p : rows) {
        files.insert(std::string("bin/") + p.name);
        fs::path file = root / "bin" / p.name;
        if (!fs::is_regular_file(file)) {
            ADD_FAILURE() << file << " is missing";
            continue;
        }
        EXPECT_NE(fs::status(file).permissions() & fs::perms::others_exec, fs::perms::none)
            << file << " cannot be run by everyone";
        EXPECT_TRUE(contents(file) == contents(p.path()))
            << file << " differs from the built " << p.path();
    }
    return files;
}

// Checks that the course, when the build made one, is installed in
// root/share/doc/chat/course as built, every page of it; returns the paths
// of its files relative to root.
std::set<std::string> check_course(const fs::path &root)
{
    std::set<std::string> files;
    fs::path built = CHAT_COURSE_DIR;
    if (!fs::exists(built / "index.html"))
        return files;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(built)) {
        if (e.is_directory())
            continue;
        std::string rel = "share/doc/chat/course/" + e.path().lexically_relative(built).string();
        files.insert(rel);
        if (!fs::is_regular_file(root / rel))
            ADD_FAILURE() << rel << " of the course is missing";
        else
            EXPECT_TRUE(contents(root / rel) == contents(e.path()))
                << rel << " differs from the built " << e.path();
    }
    return files;
}

// Whether rel is the manual page under a program's name:
// share/man/man1/PROGRAM.1[.gz], a link to chat.1[.gz].
bool is_manual_link(const std::string &rel, const fs::path &target,
                    const std::vector<Program> &rows)
{
    for (const Program &p : rows)
        for (std::string suffix : {"", ".gz"})
            if (rel == "share/man/man1/" + std::string(p.name) + ".1" + suffix)
                return target == "chat.1" + suffix;
    return false;
}

// The tree of one build: its programs in bin/, the manual page with the Linux
// programs once the sources have one (with links to it named after the
// programs), the course with them once the build has made it, and nothing
// else.
class InstalledTreeTest : public ::testing::TestWithParam<Build>
{
};

TEST_P(InstalledTreeTest, HoldsTheProgramsAsBuiltAndNothingElse)
{
    std::vector<Program> rows = rows_of(GetParam());
    if (rows.empty())
        GTEST_SKIP() << "this build has no such programs";
    fs::path root = prefix(GetParam());
    ASSERT_TRUE(fs::is_directory(root)) << root << " is not installed";

    std::set<std::string> programs = check_programs(root, rows);
    if (GetParam() == Build::for_linux)
        programs.merge(check_course(root));
    bool has_manual =
        GetParam() == Build::for_linux && fs::exists(fs::path(CHAT_SOURCE_DIR) / "man" / "chat.1");
    const std::regex manual("share/man/man1/chat\\.1(\\.gz)?");
    int manuals = 0;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().lexically_relative(root).string();
        if (e.is_symlink()) {
            fs::path target = fs::read_symlink(e.path());
            EXPECT_TRUE(has_manual && is_manual_link(rel, target, rows))
                << "stray link " << rel << " -> " << target;
        } else if (has_manual && std::regex_match(rel, manual)) {
            manuals++;
        } else if (!e.is_directory()) {
            EXPECT_TRUE(programs.count(rel)) << "stray file " << rel;
        }
    }
    EXPECT_EQ(manuals, has_manual ? 1 : 0) << "the manual page share/man/man1/chat.1";
}

INSTANTIATE_TEST_SUITE_P(InstalledTree, InstalledTreeTest,
                         ::testing::Values(Build::for_linux, Build::for_windows),
                         [](const auto &info) {
                             return info.param == Build::for_linux ? "linux" : "windows";
                         });

// Each installed program on its own: nothing it needs is left behind in the
// build tree.
class InstalledProgramTest : public ::testing::TestWithParam<Program>
{
  protected:
    const Program &p = GetParam();
};

TEST_P(InstalledProgramTest, PrintsItsUsageAndEndsWithStatus1)
{
    auto proc = run_installed(p, {});
    std::string name = literal(p.name);
    EXPECT_TRUE(proc->expect_line(Stream::err, "^usage server: " + name + " s port"))
        << proc->transcript();
    EXPECT_TRUE(proc->expect_line(Stream::err, "^usage client: " + name + " c hostname port$"))
        << proc->transcript();
    auto st = proc->wait_exit(5000ms);
    ASSERT_TRUE(st) << "still running";
    EXPECT_TRUE(st->exited && st->code == 1) << st->describe() << "\n" << proc->transcript();
    EXPECT_EQ(proc->out(), "");
}

TEST_P(InstalledProgramTest, ServerRelaysBetweenTwoPeers)
{
    // Declared first, the peers close last: the server ends before them.  A
    // Wine program killed while it handles a connection that has just gone
    // can bring down its prefix's wineserver (an assertion in its socket
    // code), and with it every program of that prefix.
    std::vector<std::unique_ptr<Peer>> peers;
    int port = free_port();
    auto server = run_installed(p, {"s", std::to_string(port), "127.0.0.1"});
    ASSERT_TRUE(server->expect_line(Stream::out,
                                    literal(p.texts->server_open) + ": listen on socket [0-9]+$"))
        << server->transcript();

    Ms wait(5000 * p.time_factor());
    for (int i = 0; i < 2; i++) {
        peers.push_back(Peer::connect(Family::v4, port, wait));
        ASSERT_TRUE(peers.back()) << last_error();
        ASSERT_TRUE(
            server->expect_line(Stream::out, literal(p.texts->server_handle) + ": new connection "))
            << server->transcript();
    }
    Peer &alice = *peers[0];
    Peer &bob = *peers[1];
    ASSERT_TRUE(alice.send_all("hello from alice\n"));
    EXPECT_EQ(bob.recv_exact(17, wait), "hello from alice\n") << server->transcript();
    ASSERT_TRUE(bob.send_all("bob here\n"));
    EXPECT_EQ(alice.recv_exact(9, wait), "bob here\n") << server->transcript();
    // Neither gets its own line back.
    EXPECT_TRUE(alice.quiet_for(200ms));
    EXPECT_TRUE(bob.quiet_for(200ms));
    EXPECT_TRUE(server->running()) << server->transcript();
}

INSTANTIATE_TEST_SUITE_P(Installed, InstalledProgramTest, ::testing::ValuesIn(programs()),
                         ProgramName());

} // namespace
} // namespace harness
