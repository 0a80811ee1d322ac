// How the shared cases make, open and drive an object program's objects,
// by the facts of its adapter, Program: each role's members, the kind field
// or the class that makes an object a client or a server, and the read
// callbacks main registers on each.  Included after the adapter.
#ifndef CHAT_TESTS_OPERATIONS_H
#define CHAT_TESTS_OPERATIONS_H

namespace ops
{
#ifdef CHAT_WINDOWS_LINE
typedef SOCKET socket_type;
#else
typedef int socket_type;
#endif

typedef whitebox::Callbacks<CONN, socket_type>::read_t read_t;

// Empty tables: a table of objects holds new ones, one of owning pointers
// none.
inline void reset()
{
#ifdef CHAT_WINDOWS_LINE
    WSADATA wsadata;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsadata), 0);
#endif
    for (auto &entry : conn)
        entry = {};
    for (TIMER &t : timer)
        t = TIMER();
}

// The object of a table's entry, whichever the table holds.
inline CONN *object(CONN &entry)
{
    return &entry;
}

inline CONN *object(const std::unique_ptr<CONN> &entry)
{
    return entry.get();
}

// obj given a role as the program's main gives it: its kind, where a field
// says it, and the role's read, where one is registered.
inline CONN *as(CONN *obj, int kind, read_t read)
{
    if (whitebox::has(Program::kind.field))
        obj->*Program::kind.field = kind;
    if (whitebox::has(Program::callbacks.add_cb))
        (obj->*Program::callbacks.add_cb)(read);
    return obj;
}

inline CONN *new_client()
{
    return as(Program::Client::factory(), Program::kind.client, Program::callbacks.client);
}

inline CONN *new_server()
{
    return as(Program::Server::factory(), Program::kind.server, Program::callbacks.server);
}

inline void open_client(CONN *obj, const char *port, const char *host)
{
    (obj->*Program::client.open)(port, host);
}

inline void open_server(CONN *obj, const char *port, const char *host)
{
    (obj->*Program::server.open)(port, host);
}

inline void client_handle(CONN *obj, socket_type fd)
{
    (obj->*Program::client.handle)(fd);
}

inline void server_handle(CONN *obj, socket_type fd)
{
    (obj->*Program::server.handle)(fd);
}

// The role's own read, or the callback main registers for it.
inline int client_read(CONN *obj, socket_type fd)
{
    if (whitebox::has(Program::client.read))
        return (obj->*Program::client.read)(fd);
    return Program::callbacks.client(obj, fd);
}

inline int server_read(CONN *obj, socket_type fd)
{
    if (whitebox::has(Program::server.read))
        return (obj->*Program::server.read)(fd);
    return Program::callbacks.server(obj, fd);
}
} // namespace ops

#endif
