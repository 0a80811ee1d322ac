// chat-win-4 from the inside, on the Linux build of the Windows line: its
// source compiled in with main renamed and the members of its classes open
// to the tests, so the static table, the objects and their operations can
// be used directly, with the monotonic clock its timers read settable.
#define PROGRAM_FILE "windows/chat-win-4.cpp"
#include "object_headers.h"
#include "windows_line.h"

#define private public
#define protected public
#define main chat_win_4_main
#include "chat-win-4.cpp"
#undef main
#undef protected
#undef private
#undef clock_gettime

#define STAGE 4
#define SUITE(name) ChatWin4##name

// How stage 4 spells the operations the shared cases use.  The objects are
// the table's own; an object is a client or a server by its kind.
namespace stage
{
namespace sig
{
const char *const client_handle = "void CONN::client_handle(SOCKET)";
const char *const client_read = "int CONN::cb_client_read(SOCKET)";
const char *const client_open1 = "void CONN::client_open1()";
const char *const server_handle = "void CONN::server_handle(SOCKET)";
const char *const server_read = "int CONN::cb_server_read(SOCKET)";
const char *const server_open = "void CONN::server_open(const char*, const char*)";
const char *const after = "static int TIMER::after(int, cb_timer_t, void*)";
const char *const factory = "static CONN* CONN::factory()";
const char *const get_sockfd = "static SOCKET CONN::get_sockfd(CONN*)";
} // namespace sig

inline void reset()
{
    WSADATA wsadata;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsadata), 0);
    for (CONN &obj : conn)
        obj = CONN();
    for (TIMER &t : timer)
        t = TIMER();
}

inline CONN *new_client()
{
    CONN *obj = CONN::factory();
    obj->type = CONN_CLIENT;
    return obj;
}

inline CONN *new_server()
{
    CONN *obj = CONN::factory();
    obj->type = CONN_SERVER;
    return obj;
}

inline void open_client(CONN *obj, const char *port, const char *host)
{
    obj->client_open(port, host);
}

inline void open_server(CONN *obj, const char *port, const char *host)
{
    obj->server_open(port, host);
}

inline void client_handle(CONN *obj, SOCKET fd)
{
    obj->client_handle(fd);
}

inline int client_read(CONN *obj, SOCKET fd)
{
    return obj->cb_client_read(fd);
}

inline void server_handle(CONN *obj, SOCKET fd)
{
    obj->server_handle(fd);
}

inline int server_read(CONN *obj, SOCKET fd)
{
    return obj->cb_server_read(fd);
}
} // namespace stage

#include "object_cases.h"
#include "object_static_cases.h"
#include "windows_object_cases.h"

#include "keyboard_cases.h"
