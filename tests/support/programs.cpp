#include "programs.h"

namespace harness
{

// Stage 0: one function opens the client and makes its only attempt.
const Texts procedural_stage0 = {
    "main",                  // main
    "server_open",           // server_open
    "server_handle",         // server_handle
    "client_open",           // client_open
    "client_open",           // client_attempt
    "client_connect",        // client_connect
    "client_handle",         // client_handle
    "cb_client_read",        // client_read
    nullptr,                 // keyboard
    "port != NULL",          // server_port_check
    "port != NULL",          // client_port_check
    "p != NULL && \"bind\"", // bind_check
};

// Stages 1-2: every attempt, the first and each reconnection, of its own.
const Texts procedural = {
    "main",                  // main
    "server_open",           // server_open
    "server_handle",         // server_handle
    "client_open",           // client_open
    "client_open1",          // client_attempt
    "client_connect",        // client_connect
    "client_handle",         // client_handle
    "cb_client_read",        // client_read
    nullptr,                 // keyboard
    "port != NULL",          // server_port_check
    "port != NULL",          // client_port_check
    "p != NULL && \"bind\"", // bind_check
};

// Stage 3: the chat moves into registered read callbacks.
const Texts procedural_callbacks = {
    "main",                  // main
    "server_open",           // server_open
    "server_handle",         // server_handle
    "client_open",           // client_open
    "client_open1",          // client_attempt
    "client_connect",        // client_connect
    "client_handle",         // client_handle
    "cb_chat_client_read",   // client_read
    nullptr,                 // keyboard
    "port != NULL",          // server_port_check
    "port != NULL",          // client_port_check
    "p != NULL && \"bind\"", // bind_check
};

// Stages 4-5: members of CONN, named by their full signatures.
const Texts members = {
    "int main(int, char**)",                            // main
    "void CONN::server_open(const char*, const char*)", // server_open
    "void CONN::server_handle(int)",                    // server_handle
    "void CONN::client_open(const char*, const char*)", // client_open
    "void CONN::client_open1()",                        // client_attempt
    "void CONN::client_connect()",                      // client_connect
    "void CONN::client_handle(int)",                    // client_handle
    "int CONN::cb_client_read(int)",                    // client_read
    nullptr,                                            // keyboard
    "port != nullptr",                                  // server_port_check
    "port_ != nullptr",                                 // client_port_check
    "p != nullptr && \"bind\"",                         // bind_check
};

// Stages 6-8: virtual operations of the client and server classes.
const Texts classes = {
    "int main(int, char**)",                               // main
    "virtual void SERVER::open(const char*, const char*)", // server_open
    "virtual void SERVER::handle(int)",                    // server_handle
    "virtual void CLIENT::open(const char*, const char*)", // client_open
    "virtual void CLIENT::open1()",                        // client_attempt
    "virtual void CLIENT::connect()",                      // client_connect
    "virtual void CLIENT::handle(int)",                    // client_handle
    "virtual int CLIENT::cb_read(int)",                    // client_read
    nullptr,                                               // keyboard
    "port != nullptr",                                     // server_port_check
    "port_ != nullptr",                                    // client_port_check
    "p != nullptr && \"bind\"",                            // bind_check
};

// Stage 7: the chat classes supply the read operation.
const Texts chat_subclasses = {
    "int main(int, char**)",                               // main
    "virtual void SERVER::open(const char*, const char*)", // server_open
    "virtual void SERVER::handle(int)",                    // server_handle
    "virtual void CLIENT::open(const char*, const char*)", // client_open
    "virtual void CLIENT::open1()",                        // client_attempt
    "virtual void CLIENT::connect()",                      // client_connect
    "virtual void CLIENT::handle(int)",                    // client_handle
    "virtual int CHAT_CLIENT::cb_read(int)",               // client_read
    nullptr,                                               // keyboard
    "port != nullptr",                                     // server_port_check
    "port_ != nullptr",                                    // client_port_check
    "p != nullptr && \"bind\"",                            // bind_check
};

// Stage 8: the chat is a registered free function again.
const Texts registered_callbacks = {
    "int main(int, char**)",                               // main
    "virtual void SERVER::open(const char*, const char*)", // server_open
    "virtual void SERVER::handle(int)",                    // server_handle
    "virtual void CLIENT::open(const char*, const char*)", // client_open
    "virtual void CLIENT::open1()",                        // client_attempt
    "virtual void CLIENT::connect()",                      // client_connect
    "virtual void CLIENT::handle(int)",                    // client_handle
    "int cb_chat_client_read(CONN*, int)",                 // client_read
    nullptr,                                               // keyboard
    "port != nullptr",                                     // server_port_check
    "port_ != nullptr",                                    // client_port_check
    "p != nullptr && \"bind\"",                            // bind_check
};

// Console-port stage 0: the loop itself reads the keyboard.
const Texts polled_stage0 = {
    "main",                  // main
    "server_open",           // server_open
    "server_handle",         // server_handle
    "client_open",           // client_open
    "client_open",           // client_attempt
    "client_connect",        // client_connect
    "client_handle",         // client_handle
    "cb_client_read",        // client_read
    "conn_event_loop",       // keyboard
    "port != NULL",          // server_port_check
    "port != NULL",          // client_port_check
    "p != NULL && \"bind\"", // bind_check
};

// Console-port stages 1-2: a 40 ms timer polls the keyboard.
const Texts polled = {
    "main",                  // main
    "server_open",           // server_open
    "server_handle",         // server_handle
    "client_open",           // client_open
    "client_open1",          // client_attempt
    "client_connect",        // client_connect
    "client_handle",         // client_handle
    "cb_client_read",        // client_read
    "poll_keyboard",         // keyboard
    "port != NULL",          // server_port_check
    "port != NULL",          // client_port_check
    "p != NULL && \"bind\"", // bind_check
};

// Console-port stage 3.
const Texts polled_callbacks = {
    "main",                  // main
    "server_open",           // server_open
    "server_handle",         // server_handle
    "client_open",           // client_open
    "client_open1",          // client_attempt
    "client_connect",        // client_connect
    "client_handle",         // client_handle
    "cb_chat_client_read",   // client_read
    "poll_keyboard",         // keyboard
    "port != NULL",          // server_port_check
    "port != NULL",          // client_port_check
    "p != NULL && \"bind\"", // bind_check
};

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

std::string Program::path() const
{
    return std::string(CHAT_BINARY_DIR) + "/" + line_dir(line) + "/" + name;
}

const std::vector<Program> &programs()
{
    static const std::vector<Program> table = {
        {"chat-nix-0", Line::native, 0, &procedural_stage0},
        {"chat-nix-1", Line::native, 1, &procedural},
        {"chat-nix-2", Line::native, 2, &procedural},
        {"chat-nix-3", Line::native, 3, &procedural_callbacks},
        {"chat-nix-4", Line::native, 4, &members},
        {"chat-nix-5", Line::native, 5, &members},
        {"chat-nix-6", Line::native, 6, &classes},
        {"chat-nix-7", Line::native, 7, &chat_subclasses},
        {"chat-nix-8", Line::native, 8, &registered_callbacks},
        {"chat-kbd-0", Line::console_port, 0, &polled_stage0},
        {"chat-kbd-1", Line::console_port, 1, &polled},
        {"chat-kbd-2", Line::console_port, 2, &polled},
        {"chat-kbd-3", Line::console_port, 3, &polled_callbacks},
    };
    return table;
}

std::vector<Program> programs_where(bool (*keep)(const Program &))
{
    std::vector<Program> rows;
    for (const Program &p : programs())
        if (keep(p))
            rows.push_back(p);
    return rows;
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
