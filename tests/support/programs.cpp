#include "programs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace harness
{

#ifdef CHAT_WINE
// Wine, and where the cross build put the Windows build of the Windows line.
static const char wine[] = CHAT_WINE;
static const char win_binary_dir[] = CHAT_WIN_BINARY_DIR;
#else
// No Wine here: the table has no rows of the Windows build.
static const char wine[] = "";
static const char win_binary_dir[] = "";
#endif

// The rows of texts, each value next to its field's name (texts.h); a row
// serves the programs the table below gives it to.  clang-format leaves
// them as written, so that every row is laid out alike, one field a line.
// clang-format off

// Stage 0: one function opens the client and makes its only attempt.
constexpr Texts procedural_stage0 = TextsRow()
    .main("main")
    .server_open("server_open")
    .server_handle("server_handle")
    .client_open("client_open")
    .client_attempt("client_open")
    .client_connect("client_connect")
    .client_handle("client_handle")
    .client_read("cb_client_read")
    .keyboard(none)
    .server_port_check("port != NULL")
    .server_host_check(none)
    .client_port_check("port != NULL")
    .bind_check("p != NULL && \"bind\"")
    .end_check("0");

// Stages 1-2: every attempt, the first and each reconnection, of its own.
constexpr Texts procedural = TextsRow()
    .main("main")
    .server_open("server_open")
    .server_handle("server_handle")
    .client_open("client_open")
    .client_attempt("client_open1")
    .client_connect("client_connect")
    .client_handle("client_handle")
    .client_read("cb_client_read")
    .keyboard(none)
    .server_port_check("port != NULL")
    .server_host_check(none)
    .client_port_check("port != NULL")
    .bind_check("p != NULL && \"bind\"")
    .end_check(none);

// Stage 3: the chat moves into registered read callbacks.
constexpr Texts procedural_callbacks = TextsRow()
    .main("main")
    .server_open("server_open")
    .server_handle("server_handle")
    .client_open("client_open")
    .client_attempt("client_open1")
    .client_connect("client_connect")
    .client_handle("client_handle")
    .client_read("cb_chat_client_read")
    .keyboard(none)
    .server_port_check("port != NULL")
    .server_host_check(none)
    .client_port_check("port != NULL")
    .bind_check("p != NULL && \"bind\"")
    .end_check(none);

// Stages 4-5: members of CONN, named by their full signatures.
constexpr Texts members = TextsRow()
    .main("int main(int, char**)")
    .server_open("void CONN::server_open(const char*, const char*)")
    .server_handle("void CONN::server_handle(int)")
    .client_open("void CONN::client_open(const char*, const char*)")
    .client_attempt("void CONN::client_open1()")
    .client_connect("void CONN::client_connect()")
    .client_handle("void CONN::client_handle(int)")
    .client_read("int CONN::cb_client_read(int)")
    .keyboard(none)
    .server_port_check("port != nullptr")
    .server_host_check(none)
    .client_port_check("port_ != nullptr")
    .bind_check("p != nullptr && \"bind\"")
    .end_check(none);

// Stages 6-8: virtual operations of the client and server classes.
constexpr Texts classes = TextsRow()
    .main("int main(int, char**)")
    .server_open("virtual void SERVER::open(const char*, const char*)")
    .server_handle("virtual void SERVER::handle(int)")
    .client_open("virtual void CLIENT::open(const char*, const char*)")
    .client_attempt("virtual void CLIENT::open1()")
    .client_connect("virtual void CLIENT::connect()")
    .client_handle("virtual void CLIENT::handle(int)")
    .client_read("virtual int CLIENT::cb_read(int)")
    .keyboard(none)
    .server_port_check("port != nullptr")
    .server_host_check(none)
    .client_port_check("port_ != nullptr")
    .bind_check("p != nullptr && \"bind\"")
    .end_check(none);

// Stage 7: the chat classes supply the read operation.
constexpr Texts chat_subclasses = TextsRow()
    .main("int main(int, char**)")
    .server_open("virtual void SERVER::open(const char*, const char*)")
    .server_handle("virtual void SERVER::handle(int)")
    .client_open("virtual void CLIENT::open(const char*, const char*)")
    .client_attempt("virtual void CLIENT::open1()")
    .client_connect("virtual void CLIENT::connect()")
    .client_handle("virtual void CLIENT::handle(int)")
    .client_read("virtual int CHAT_CLIENT::cb_read(int)")
    .keyboard(none)
    .server_port_check("port != nullptr")
    .server_host_check(none)
    .client_port_check("port_ != nullptr")
    .bind_check("p != nullptr && \"bind\"")
    .end_check(none);

// Stage 8: the chat is a registered free function again.
constexpr Texts registered_callbacks = TextsRow()
    .main("int main(int, char**)")
    .server_open("virtual void SERVER::open(const char*, const char*)")
    .server_handle("virtual void SERVER::handle(int)")
    .client_open("virtual void CLIENT::open(const char*, const char*)")
    .client_attempt("virtual void CLIENT::open1()")
    .client_connect("virtual void CLIENT::connect()")
    .client_handle("virtual void CLIENT::handle(int)")
    .client_read("int cb_chat_client_read(CONN*, int)")
    .keyboard(none)
    .server_port_check("port != nullptr")
    .server_host_check(none)
    .client_port_check("port_ != nullptr")
    .bind_check("p != nullptr && \"bind\"")
    .end_check(none);

// Console-port stage 0: the loop itself reads the keyboard.
constexpr Texts polled_stage0 = TextsRow()
    .main("main")
    .server_open("server_open")
    .server_handle("server_handle")
    .client_open("client_open")
    .client_attempt("client_open")
    .client_connect("client_connect")
    .client_handle("client_handle")
    .client_read("cb_client_read")
    .keyboard("conn_event_loop")
    .server_port_check("port != NULL")
    .server_host_check(none)
    .client_port_check("port != NULL")
    .bind_check("p != NULL && \"bind\"")
    .end_check("0");

// Console-port stages 1-2: a 40 ms timer polls the keyboard.
constexpr Texts polled = TextsRow()
    .main("main")
    .server_open("server_open")
    .server_handle("server_handle")
    .client_open("client_open")
    .client_attempt("client_open1")
    .client_connect("client_connect")
    .client_handle("client_handle")
    .client_read("cb_client_read")
    .keyboard("poll_keyboard")
    .server_port_check("port != NULL")
    .server_host_check(none)
    .client_port_check("port != NULL")
    .bind_check("p != NULL && \"bind\"")
    .end_check(none);

// Console-port stage 3.
constexpr Texts polled_callbacks = TextsRow()
    .main("main")
    .server_open("server_open")
    .server_handle("server_handle")
    .client_open("client_open")
    .client_attempt("client_open1")
    .client_connect("client_connect")
    .client_handle("client_handle")
    .client_read("cb_chat_client_read")
    .keyboard("poll_keyboard")
    .server_port_check("port != NULL")
    .server_host_check(none)
    .client_port_check("port != NULL")
    .bind_check("p != NULL && \"bind\"")
    .end_check(none);

// Windows stage 0: the loop reads the keyboard; a failed read ends the client
// on its check, with no line of its own.
constexpr Texts winsock_stage0 = TextsRow()
    .main("main")
    .server_open("server_open")
    .server_handle("server_handle")
    .client_open("client_open")
    .client_attempt("client_open")
    .client_connect(none)
    .client_handle("client_handle")
    .client_read("cb_client_read")
    .keyboard("conn_event_loop")
    .server_port_check("port != NULL")
    .server_host_check("hostname != NULL")
    .client_port_check("port != NULL")
    .bind_check("p != NULL && \"bind\"")
    .end_check("rv > 0 && rv != SOCKET_ERROR && \"cb_client_read\"");

// Windows stages 1-2.
constexpr Texts winsock = TextsRow()
    .main("main")
    .server_open("server_open")
    .server_handle("server_handle")
    .client_open("client_open")
    .client_attempt("client_open1")
    .client_connect(none)
    .client_handle("client_handle")
    .client_read("cb_client_read")
    .keyboard("poll_keyboard")
    .server_port_check("port != NULL")
    .server_host_check("hostname != NULL")
    .client_port_check("port != NULL")
    .bind_check("p != NULL && \"bind\"")
    .end_check(none);

// Windows stage 3.
constexpr Texts winsock_callbacks = TextsRow()
    .main("main")
    .server_open("server_open")
    .server_handle("server_handle")
    .client_open("client_open")
    .client_attempt("client_open1")
    .client_connect(none)
    .client_handle("client_handle")
    .client_read("cb_chat_client_read")
    .keyboard("poll_keyboard")
    .server_port_check("port != NULL")
    .server_host_check("hostname != NULL")
    .client_port_check("port != NULL")
    .bind_check("p != NULL && \"bind\"")
    .end_check(none);

// Windows stages 4-5: sockets are SOCKET in the signatures, and the bind
// check still says NULL.
constexpr Texts winsock_members = TextsRow()
    .main("int main(int, char**)")
    .server_open("void CONN::server_open(const char*, const char*)")
    .server_handle("void CONN::server_handle(SOCKET)")
    .client_open("void CONN::client_open(const char*, const char*)")
    .client_attempt("void CONN::client_open1()")
    .client_connect(none)
    .client_handle("void CONN::client_handle(SOCKET)")
    .client_read("int CONN::cb_client_read(SOCKET)")
    .keyboard("void poll_keyboard(void*)")
    .server_port_check("port != nullptr")
    .server_host_check("hostname != nullptr")
    .client_port_check("port_ != nullptr")
    .bind_check("p != NULL && \"bind\"")
    .end_check(none);

// Windows stage 6.
constexpr Texts winsock_classes = TextsRow()
    .main("int main(int, char**)")
    .server_open("virtual void SERVER::open(const char*, const char*)")
    .server_handle("virtual void SERVER::handle(SOCKET)")
    .client_open("virtual void CLIENT::open(const char*, const char*)")
    .client_attempt("virtual void CLIENT::open1()")
    .client_connect(none)
    .client_handle("virtual void CLIENT::handle(SOCKET)")
    .client_read("virtual int CLIENT::cb_read(SOCKET)")
    .keyboard("void poll_keyboard(void*)")
    .server_port_check("port != nullptr")
    .server_host_check("hostname != nullptr")
    .client_port_check("port_ != nullptr")
    .bind_check("p != nullptr && \"bind\"")
    .end_check(none);

// Windows stage 7.
constexpr Texts winsock_chat_subclasses = TextsRow()
    .main("int main(int, char**)")
    .server_open("virtual void SERVER::open(const char*, const char*)")
    .server_handle("virtual void SERVER::handle(SOCKET)")
    .client_open("virtual void CLIENT::open(const char*, const char*)")
    .client_attempt("virtual void CLIENT::open1()")
    .client_connect(none)
    .client_handle("virtual void CLIENT::handle(SOCKET)")
    .client_read("virtual int CHAT_CLIENT::cb_read(SOCKET)")
    .keyboard("void poll_keyboard(void*)")
    .server_port_check("port != nullptr")
    .server_host_check("hostname != nullptr")
    .client_port_check("port_ != nullptr")
    .bind_check("p != nullptr && \"bind\"")
    .end_check(none);

// Windows stage 8.
constexpr Texts winsock_registered_callbacks = TextsRow()
    .main("int main(int, char**)")
    .server_open("virtual void SERVER::open(const char*, const char*)")
    .server_handle("virtual void SERVER::handle(SOCKET)")
    .client_open("virtual void CLIENT::open(const char*, const char*)")
    .client_attempt("virtual void CLIENT::open1()")
    .client_connect(none)
    .client_handle("virtual void CLIENT::handle(SOCKET)")
    .client_read("int cb_chat_client_read(CONN*, SOCKET)")
    .keyboard("void poll_keyboard(void*)")
    .server_port_check("port != nullptr")
    .server_host_check("hostname != nullptr")
    .client_port_check("port_ != nullptr")
    .bind_check("p != nullptr && \"bind\"")
    .end_check(none);

// The rows of behaviour (programs.h describes each column), laid out like
// the rows of texts; the table below gives each program its row.

// Native stage 0: one attempt; a failure, or the end of standard input,
// ends it with an "EE" line.
constexpr Behaviour watched_one_attempt = BehaviourRow()
    .after_loss(AfterLoss::ends_with_a_line)
    .reconnect_after(no_span)
    .failure_level("EE")
    .connect_lines_name_server(false)
    .refusal(Refusal::warned)
    .refusal_may_be_read(false)
    .refusal_delay({Ms(0), Ms(1000)})
    .retry_gap(no_span)
    .typing(Typing::watched)
    .input_end(InputEnd::ends_as_a_loss)
    .keys_hold_the_loop(false)
    .looks_up_names(true)
    .server_needs_host(false)
    .long_target(LongTarget::not_kept)
    .runtime(Runtime::c_library)
    .sockets(Sockets::berkeley)
    .no_error("Success")
    .port_in_use("Address already in use")
    .send_timeout("Resource temporarily unavailable")
    .unknown_service("Servname not supported")
    .output_check("writebytes == readbytes && \"write\"")
    .fd_limit(64)
    .set_capacity(0);

// Native stages 1-8: a failure is warned and tried again after a pause; the
// end of standard input only stops it being watched.
constexpr Behaviour watched_pausing = BehaviourRow()
    .after_loss(AfterLoss::tries_after_pause)
    .reconnect_after({Ms(4500), Ms(7000)})
    .failure_level("WW")
    .connect_lines_name_server(true)
    .refusal(Refusal::warned)
    .refusal_may_be_read(false)
    .refusal_delay({Ms(0), Ms(1000)})
    .retry_gap({Ms(4500), Ms(7000)})
    .typing(Typing::watched)
    .input_end(InputEnd::ignored)
    .keys_hold_the_loop(false)
    .looks_up_names(true)
    .server_needs_host(false)
    .long_target(LongTarget::cut_to_79)
    .runtime(Runtime::c_library)
    .sockets(Sockets::berkeley)
    .no_error("Success")
    .port_in_use("Address already in use")
    .send_timeout("Resource temporarily unavailable")
    .unknown_service("Servname not supported")
    .output_check("writebytes == readbytes && \"write\"")
    .fd_limit(64)
    .set_capacity(0);

// Console-port stage 0: the loop polls the keyboard, and reads the socket
// from the attempt on.
constexpr Behaviour polled_one_attempt = BehaviourRow()
    .after_loss(AfterLoss::ends_with_a_line)
    .reconnect_after(no_span)
    .failure_level("EE")
    .connect_lines_name_server(false)
    .refusal(Refusal::warned)
    .refusal_may_be_read(true)
    .refusal_delay({Ms(0), Ms(1000)})
    .retry_gap(no_span)
    .typing(Typing::polled_by_loop)
    .input_end(InputEnd::ends_on_check)
    .keys_hold_the_loop(false)
    .looks_up_names(false)
    .server_needs_host(false)
    .long_target(LongTarget::not_kept)
    .runtime(Runtime::c_library)
    .sockets(Sockets::berkeley)
    .no_error("Success")
    .port_in_use("Address already in use")
    .send_timeout("Resource temporarily unavailable")
    .unknown_service("Servname not supported")
    .output_check("writebytes == readbytes && \"fwrite\"")
    .fd_limit(64)
    .set_capacity(0);

// Console-port stages 1-3: reconnects as the native line does; a timer
// polls the keyboard.
constexpr Behaviour polled_pausing = BehaviourRow()
    .after_loss(AfterLoss::tries_after_pause)
    .reconnect_after({Ms(4500), Ms(7000)})
    .failure_level("WW")
    .connect_lines_name_server(true)
    .refusal(Refusal::warned)
    .refusal_may_be_read(false)
    .refusal_delay({Ms(0), Ms(1000)})
    .retry_gap({Ms(4500), Ms(7000)})
    .typing(Typing::polled_by_timer)
    .input_end(InputEnd::ends_on_check)
    .keys_hold_the_loop(false)
    .looks_up_names(false)
    .server_needs_host(false)
    .long_target(LongTarget::cut_to_79)
    .runtime(Runtime::c_library)
    .sockets(Sockets::berkeley)
    .no_error("Success")
    .port_in_use("Address already in use")
    .send_timeout("Resource temporarily unavailable")
    .unknown_service("Servname not supported")
    .output_check("writebytes == readbytes && \"fwrite\"")
    .fd_limit(64)
    .set_capacity(0);

// Windows stage 0, on the Winsock layer: no except set, so a refused
// connect is never seen, and the layer takes a second to refuse.
constexpr Behaviour winsock_one_attempt = BehaviourRow()
    .after_loss(AfterLoss::ends_on_its_check)
    .reconnect_after(no_span)
    .failure_level(none)
    .connect_lines_name_server(false)
    .refusal(Refusal::unnoticed)
    .refusal_may_be_read(false)
    .refusal_delay({Ms(950), Ms(2000)})
    .retry_gap(no_span)
    .typing(Typing::polled_by_loop)
    .input_end(InputEnd::ends_on_check)
    .keys_hold_the_loop(true)
    .looks_up_names(false)
    .server_needs_host(true)
    .long_target(LongTarget::not_kept)
    .runtime(Runtime::windows)
    .sockets(Sockets::winsock)
    .no_error("No error")
    .port_in_use("Permission denied")
    .send_timeout("Connection timed out")
    .unknown_service("10109$")
    .output_check("writebytes == readbytes && \"fwrite\"")
    .fd_limit(256)
    .set_capacity(64);

// Windows stages 1-8, on the Winsock layer: tried again at once, so a
// refused connect is tried again as soon as the layer refuses it, about a
// second later, without a word; a connection lost within a second of its
// attempt waits out the rest of that second.
constexpr Behaviour winsock_at_once = BehaviourRow()
    .after_loss(AfterLoss::tries_at_once)
    .reconnect_after({Ms(0), Ms(1500)})
    .failure_level("WW")
    .connect_lines_name_server(true)
    .refusal(Refusal::silent)
    .refusal_may_be_read(false)
    .refusal_delay({Ms(950), Ms(2000)})
    .retry_gap({Ms(950), Ms(2000)})
    .typing(Typing::polled_by_timer)
    .input_end(InputEnd::ends_on_check)
    .keys_hold_the_loop(true)
    .looks_up_names(false)
    .server_needs_host(true)
    .long_target(LongTarget::refused)
    .runtime(Runtime::windows)
    .sockets(Sockets::winsock)
    .no_error("No error")
    .port_in_use("Permission denied")
    .send_timeout("Connection timed out")
    .unknown_service("10109$")
    .output_check("writebytes == readbytes && \"fwrite\"")
    .fd_limit(256)
    .set_capacity(64);

// Windows stage 0 under Wine: Wine refuses at once, and now and then shows
// the refusal in the read set, where the read's check ends the client.
constexpr Behaviour wine_one_attempt = BehaviourRow()
    .after_loss(AfterLoss::ends_on_its_check)
    .reconnect_after(no_span)
    .failure_level(none)
    .connect_lines_name_server(false)
    .refusal(Refusal::unnoticed)
    .refusal_may_be_read(true)
    .refusal_delay({Ms(0), Ms(1000)})
    .retry_gap(no_span)
    .typing(Typing::polled_by_loop)
    .input_end(InputEnd::ends_on_check)
    .keys_hold_the_loop(true)
    .looks_up_names(false)
    .server_needs_host(true)
    .long_target(LongTarget::not_kept)
    .runtime(Runtime::windows)
    .sockets(Sockets::winsock)
    .no_error("No error")
    .port_in_use("Permission denied")
    .send_timeout("Connection timed out")
    .unknown_service("10109$")
    .output_check("writebytes == readbytes && \"fwrite\"")
    .fd_limit(256)
    .set_capacity(64);

// Windows stages 1-8 under Wine: Wine refuses a connect at once, and it is
// tried again a second after the last try; those Wine shows in the read set
// are warned of as a lost connection.  A connection lost within a second of
// its attempt waits out the rest of that second.
constexpr Behaviour wine_at_once = BehaviourRow()
    .after_loss(AfterLoss::tries_at_once)
    .reconnect_after({Ms(0), Ms(1500)})
    .failure_level("WW")
    .connect_lines_name_server(true)
    .refusal(Refusal::silent)
    .refusal_may_be_read(true)
    .refusal_delay({Ms(0), Ms(1000)})
    .retry_gap({Ms(950), Ms(2000)})
    .typing(Typing::polled_by_timer)
    .input_end(InputEnd::ends_on_check)
    .keys_hold_the_loop(true)
    .looks_up_names(false)
    .server_needs_host(true)
    .long_target(LongTarget::refused)
    .runtime(Runtime::windows)
    .sockets(Sockets::winsock)
    .no_error("No error")
    .port_in_use("Permission denied")
    .send_timeout("Connection timed out")
    .unknown_service("10109$")
    .output_check("writebytes == readbytes && \"fwrite\"")
    .fd_limit(256)
    .set_capacity(64);
// clang-format on

static const char *line_dir(Line line)
{
    switch (line) {
    case Line::native:
        return "native";
    case Line::console_port:
        return "console-port";
    case Line::windows:
        return "windows";
    }
    return "";
}

std::string Program::deliverable() const
{
    std::string s = name;
    if (build == Build::for_windows)
        s.erase(s.size() - 4); // ".exe"
    return s;
}

std::string Program::source() const
{
    return std::string(line_dir(line)) + "/" + deliverable() + ".cpp";
}

// Where the Linux-built programs are: this build's own, or another build of
// the same sources that CHAT_PROGRAM_DIR names (the sanitized one).
static std::string linux_binary_dir()
{
    const char *dir = getenv("CHAT_PROGRAM_DIR");
    return dir != nullptr && *dir != '\0' ? dir : CHAT_BINARY_DIR;
}

std::string Program::path() const
{
    if (build == Build::for_windows)
        return std::string(win_binary_dir) + "/" + line_dir(line) + "/" + name;
    return linux_binary_dir() + "/" + line_dir(line) + "/" + name;
}

// The test tool of the Windows build that types into a program's console.
static std::string console_typer()
{
    return std::string(win_binary_dir) + "/tests/typer/console-typer.exe";
}

std::vector<std::string> Program::command(const std::vector<std::string> &args,
                                          Keyboard keyboard) const
{
    std::vector<std::string> argv = {path()};
    if (build == Build::for_windows) {
        if (keyboard == Keyboard::console)
            argv.insert(argv.begin(), console_typer());
        argv.insert(argv.begin(), wine);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::string Program::wine_prefix() const
{
    if (build == Build::for_linux)
        return "";
    // The prefix a test fixture made ready (CTest names it), or the build's own.
    const char *prefix = getenv("CHAT_WINEPREFIX");
    return prefix != nullptr ? prefix : std::string(CHAT_BINARY_DIR) + "/wine-prefix";
}

std::vector<std::string> Program::environment() const
{
    if (build == Build::for_linux)
        return {};
    // Its prefix; Wine's own messages kept off the program's stderr; nothing
    // offered for installing.
    return {"WINEPREFIX=" + wine_prefix(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
}

int Program::time_factor() const
{
    // Wine takes a second or more to start a program, more on a loaded machine.
    return build == Build::for_windows ? 4 : 1;
}

const char *Program::err_newline() const
{
    return build == Build::for_windows ? "\r\n" : "\n";
}

// opt with p's environment, time factor and line end.
static SpawnOptions options_for(const Program &p, SpawnOptions opt)
{
    std::vector<std::string> env = p.environment();
    opt.env.insert(opt.env.end(), env.begin(), env.end());
    opt.time_factor *= p.time_factor();
    opt.err_line_end = p.err_newline();
    return opt;
}

std::unique_ptr<Process> launch(const Program &p, const std::vector<std::string> &args,
                                SpawnOptions opt, Keyboard keyboard)
{
    return Process::spawn(p.command(args, keyboard), options_for(p, opt));
}

std::unique_ptr<Process> launch_in_shell(const Program &p, const std::string &script,
                                         const std::vector<std::string> &args, SpawnOptions opt)
{
    std::vector<std::string> command = {"/bin/sh", "-c", script, "sh"};
    for (const std::string &word : p.command(args))
        command.push_back(word);
    return Process::spawn(command, options_for(p, opt));
}

const std::vector<Program> &programs()
{
    static const std::vector<Program> table = {
        {"chat-nix-0", Line::native, 0, &procedural_stage0, &watched_one_attempt},
        {"chat-nix-1", Line::native, 1, &procedural, &watched_pausing},
        {"chat-nix-2", Line::native, 2, &procedural, &watched_pausing},
        {"chat-nix-3", Line::native, 3, &procedural_callbacks, &watched_pausing},
        {"chat-nix-4", Line::native, 4, &members, &watched_pausing},
        {"chat-nix-5", Line::native, 5, &members, &watched_pausing},
        {"chat-nix-6", Line::native, 6, &classes, &watched_pausing},
        {"chat-nix-7", Line::native, 7, &chat_subclasses, &watched_pausing},
        {"chat-nix-8", Line::native, 8, &registered_callbacks, &watched_pausing},
        {"chat-kbd-0", Line::console_port, 0, &polled_stage0, &polled_one_attempt},
        {"chat-kbd-1", Line::console_port, 1, &polled, &polled_pausing},
        {"chat-kbd-2", Line::console_port, 2, &polled, &polled_pausing},
        {"chat-kbd-3", Line::console_port, 3, &polled_callbacks, &polled_pausing},
        {"chat-win-0", Line::windows, 0, &winsock_stage0, &winsock_one_attempt},
        {"chat-win-1", Line::windows, 1, &winsock, &winsock_at_once},
        {"chat-win-2", Line::windows, 2, &winsock, &winsock_at_once},
        {"chat-win-3", Line::windows, 3, &winsock_callbacks, &winsock_at_once},
        {"chat-win-4", Line::windows, 4, &winsock_members, &winsock_at_once},
        {"chat-win-5", Line::windows, 5, &winsock_members, &winsock_at_once},
        {"chat-win-6", Line::windows, 6, &winsock_classes, &winsock_at_once},
        {"chat-win-7", Line::windows, 7, &winsock_chat_subclasses, &winsock_at_once},
        {"chat-win-8", Line::windows, 8, &winsock_registered_callbacks, &winsock_at_once},
#ifdef CHAT_WINE
        {"chat-win-0.exe", Line::windows, 0, &winsock_stage0, &wine_one_attempt,
         Build::for_windows},
        {"chat-win-1.exe", Line::windows, 1, &winsock, &wine_at_once, Build::for_windows},
        {"chat-win-2.exe", Line::windows, 2, &winsock, &wine_at_once, Build::for_windows},
        {"chat-win-3.exe", Line::windows, 3, &winsock_callbacks, &wine_at_once, Build::for_windows},
        {"chat-win-4.exe", Line::windows, 4, &winsock_members, &wine_at_once, Build::for_windows},
        {"chat-win-5.exe", Line::windows, 5, &winsock_members, &wine_at_once, Build::for_windows},
        {"chat-win-6.exe", Line::windows, 6, &winsock_classes, &wine_at_once, Build::for_windows},
        {"chat-win-7.exe", Line::windows, 7, &winsock_chat_subclasses, &wine_at_once,
         Build::for_windows},
        {"chat-win-8.exe", Line::windows, 8, &winsock_registered_callbacks, &wine_at_once,
         Build::for_windows},
#endif
    };
    return table;
}

const Texts &texts_of(const char *program)
{
    for (const Program &p : programs())
        if (p.build == Build::for_linux && strcmp(p.name, program) == 0)
            return *p.texts;
    fprintf(stderr, "texts_of: no program %s in the table\n", program);
    abort();
}

void TextsRow::a_row_of_texts_names_every_field_once_in_the_order_of_Texts()
{
    fprintf(stderr, "a row of texts does not name every field once, in the order of Texts\n");
    abort();
}

void BehaviourRow::a_row_of_behaviour_names_every_column_once_in_the_order_of_Behaviour()
{
    fprintf(stderr,
            "a row of behaviour does not name every column once, in the order of Behaviour\n");
    abort();
}

std::vector<Program> programs_where(bool (*keep)(const Program &))
{
    std::vector<Program> rows;
    for (const Program &p : programs())
        if (keep(p))
            rows.push_back(p);
    return rows;
}

bool under_wine(const Program &p)
{
    return p.build == Build::for_windows;
}

bool reconnects(const Program &p)
{
    return p.does->after_loss == AfterLoss::tries_after_pause ||
           p.does->after_loss == AfterLoss::tries_at_once;
}

bool warns_refusals(const Program &p)
{
    return p.does->refusal == Refusal::warned;
}

bool polls_keyboard(const Program &p)
{
    return p.does->typing != Typing::watched;
}

bool server_reads_keyboard(const Program &p)
{
    return p.does->typing == Typing::polled_by_loop;
}

// The factory comes with the classes of stage 5, on the lines that have it.
bool made_by_factory(const Program &p)
{
    return p.stage >= 5;
}

bool stands_for_its_line(const Program &p)
{
    int last = 0;
    for (const Program &q : programs())
        if (q.line == p.line && q.build == p.build)
            last = std::max(last, q.stage);
    return p.stage == 0 || p.stage == last;
}

std::string literal(const std::string &s)
{
    std::string out;
    for (char ch : s) {
        if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos)
            out += '\\';
        out += ch;
    }
    return out;
}

} // namespace harness
