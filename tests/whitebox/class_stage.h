// How the class stages (6-8) of either object line make, open and drive
// their objects for the shared cases: the same virtual operations on every
// line and stage, the read being the class's own (6-7) or the chat function
// registered on the object, as main registers it (8).  Included after the
// test's adapter, Program, which names the classes the program makes.
#ifndef CHAT_TESTS_CLASS_STAGE_H
#define CHAT_TESTS_CLASS_STAGE_H

namespace stage
{
#ifdef CHAT_WINDOWS_LINE
typedef SOCKET socket_type;
#else
typedef int socket_type;
#endif

inline void reset()
{
#ifdef CHAT_WINDOWS_LINE
    WSADATA wsadata;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsadata), 0);
#endif
    for (auto &entry : conn)
        entry.reset();
    for (TIMER &t : timer)
        t = TIMER();
}

inline CONN *new_client()
{
    CONN *obj = Program::Client::factory();
#if STAGE == 8
    obj->add_cb(cb_chat_client_read);
#endif
    return obj;
}

inline CONN *new_server()
{
    CONN *obj = Program::Server::factory();
#if STAGE == 8
    obj->add_cb(cb_chat_server_read);
#endif
    return obj;
}

inline void open_client(CONN *obj, const char *port, const char *host)
{
    obj->open(port, host);
}

inline void open_server(CONN *obj, const char *port, const char *host)
{
    obj->open(port, host);
}

inline void client_handle(CONN *obj, socket_type fd)
{
    obj->handle(fd);
}

inline void server_handle(CONN *obj, socket_type fd)
{
    obj->handle(fd);
}

#if STAGE == 8
inline int client_read(CONN *obj, socket_type fd)
{
    return cb_chat_client_read(obj, fd);
}

inline int server_read(CONN *obj, socket_type fd)
{
    return cb_chat_server_read(obj, fd);
}
#else
inline int client_read(CONN *obj, socket_type fd)
{
    return obj->cb_read(fd);
}

inline int server_read(CONN *obj, socket_type fd)
{
    return obj->cb_read(fd);
}
#endif

} // namespace stage

#endif
