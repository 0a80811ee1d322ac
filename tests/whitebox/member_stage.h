// How the member stages (4-5) of either object line make, open and drive
// their objects for the shared cases: one class CONN, a client or a server
// by its kind, each operation a member named after it.  Included after the
// program's source.
#ifndef CHAT_TESTS_MEMBER_STAGE_H
#define CHAT_TESTS_MEMBER_STAGE_H

namespace stage
{
#ifdef CHAT_WINDOWS_LINE
typedef SOCKET socket_type;
#else
typedef int socket_type;
#endif

// Stage 4's objects are the table's own; stage 5's are made on the heap.
inline void reset()
{
#ifdef CHAT_WINDOWS_LINE
    WSADATA wsadata;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsadata), 0);
#endif
#if STAGE == 4
    for (CONN &obj : conn)
        obj = CONN();
#else
    for (auto &entry : conn)
        entry.reset();
#endif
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

inline void client_handle(CONN *obj, socket_type fd)
{
    obj->client_handle(fd);
}

inline int client_read(CONN *obj, socket_type fd)
{
    return obj->cb_client_read(fd);
}

inline void server_handle(CONN *obj, socket_type fd)
{
    obj->server_handle(fd);
}

inline int server_read(CONN *obj, socket_type fd)
{
    return obj->cb_server_read(fd);
}
} // namespace stage

#endif
