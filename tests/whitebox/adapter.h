// What a white-box test's adapter gives the shared cases, checked by the
// compiler.  A test compiles its program's source in and then describes it
// in one struct, Program: the names its reports give its functions, the
// handles its operations refuse, how its reads are called, and what the
// program has where the programs differ: its timers and its callbacks, the
// table of its objects, the kind field or the classes that make an object a
// client or a server, the layout of their virtual tables.  The shared cases
// ask these facts, never which program they run on.  Right after the struct
// the test instantiates the check of its family:
//
//     template struct whitebox::ProceduralAdapter<Program>;   // one table of records
//     template struct whitebox::ObjectAdapter<Program>;       // objects
//
// A member left out fails that line, "required from here", with an error
// that names the member and says what it is.  A case header that needs a
// fact only some programs have checks for it the same way.  A fact that
// says the program has nothing of a kind is null ({}), never left out.
//
// The suites a test's cases are filed under are named by the test too, as
// ctest lists them (ChatNix3Test, ChatNix3TimerTest, ...): each case header
// says which it needs, and stops the build without one.
#ifndef CHAT_TESTS_WHITEBOX_ADAPTER_H
#define CHAT_TESTS_WHITEBOX_ADAPTER_H

#include <cstddef>
#include <type_traits>

namespace whitebox
{

// A factory of the program's and its signature as reported.
template <class Conn>
struct Factory {
    const char *function;
    Conn *(*make)();
};

// An accessor of the program's and its signature as reported.  All null:
// the program has none.
template <class Conn, class Value>
struct Accessor {
    const char *function;
    Value (*get)(Conn *obj);
};

// The timers of a procedural program, and the client's way back through
// them after a lost connection.  All null: no timers, and a lost
// connection ends the client.
template <class Handle>
struct Timers {
    void *table; // the timer table, emptied before each case
    size_t size;
    void (*open1)(Handle h);  // the next attempt, as a timer makes it
    void (*reopen)(Handle h); // drops the socket and arms that attempt
};

// What holds an object program's objects: the table itself, so that only
// its entries are objects; or the table's owning pointers to objects on
// the heap, where any object but a null one is taken.
enum class Table { objects, owning_pointers };

// The field that makes an object of the one class a client or a server,
// and its values.  All null: the object's class says it.
template <class Conn>
struct KindField {
    int Conn::*field;
    int free, server, client;
};

// The members one role of an object is opened, handled and read by.  The
// read is null where it is a callback registered on the object.
template <class Conn, class Fd>
struct Role {
    void (Conn::*open)(const char *port, const char *hostname);
    void (Conn::*handle)(Fd fd);
    int (Conn::*read)(Fd fd);
};

// The read callbacks registered on an object, and those main registers for
// each role.  All null: no object holds a callback.
template <class Conn, class Fd>
struct Callbacks {
    typedef int (*read_t)(Conn *obj, Fd fd);
    void (Conn::*add_cb)(read_t cb_read);
    read_t Conn::*cb_read;
    read_t client, server;
};

// Where the virtual table of a program's classes puts the connection
// operations, as vtable::operations gives them for CONN, and the entry of
// CLIENT's reopen (virtual_table.h).
struct Layout {
    const char *conn;
    const char *client_reopen;
};

// A member function, with its name for test messages.
template <class Member>
struct Named {
    const char *name;
    Member member;
};

// Whether a fact that may be null is given: the program has the table, the
// function or the member.  (Asked of the fact itself, the compiler takes a
// function's address for one never null.)
template <class Fact>
constexpr bool has(Fact fact)
{
    return fact != nullptr;
}

// gives_X<A>::value: whether the expression or type, written over A, is
// valid, that is whether the adapter A has that member.
#define WHITEBOX_GIVES(trait, ...)                                                                 \
    template <class A, class = void>                                                               \
    struct trait : std::false_type {                                                               \
    };                                                                                             \
    template <class A>                                                                             \
    struct trait<A, std::void_t<decltype(__VA_ARGS__)>> : std::true_type {                         \
    };

WHITEBOX_GIVES(gives_texts, &A::texts)
WHITEBOX_GIVES(gives_handle_t, sizeof(typename A::handle_t))
WHITEBOX_GIVES(gives_slot, &A::slot)
WHITEBOX_GIVES(gives_range_text, &A::range_text)
WHITEBOX_GIVES(gives_bad_handles, &A::bad_handles)
WHITEBOX_GIVES(gives_server_read, &A::server_read)
WHITEBOX_GIVES(gives_server_read_name, &A::server_read_name)
WHITEBOX_GIVES(gives_client_read, &A::client_read)
WHITEBOX_GIVES(gives_timers, &A::timers)
WHITEBOX_GIVES(gives_add_cb, &A::add_cb)
WHITEBOX_GIVES(gives_sig_after, &A::sig::after)
WHITEBOX_GIVES(gives_sig_server_read, &A::sig::server_read)
WHITEBOX_GIVES(gives_sig_add_fd, &A::sig::add_fd)
WHITEBOX_GIVES(gives_sig_open1_, &A::sig::open1_)
WHITEBOX_GIVES(gives_sig_factory, &A::sig::factory)
WHITEBOX_GIVES(gives_sig_add_cb, &A::sig::add_cb)
WHITEBOX_GIVES(gives_sig_get_fds, &A::sig::get_fds)
WHITEBOX_GIVES(gives_sig_get_sockfd, &A::sig::get_sockfd)
WHITEBOX_GIVES(gives_open1_, &A::open1_)
WHITEBOX_GIVES(gives_get_fds, &A::get_fds)
WHITEBOX_GIVES(gives_client, sizeof(typename A::Client))
WHITEBOX_GIVES(gives_server, sizeof(typename A::Server))
WHITEBOX_GIVES(gives_table, &A::table)
WHITEBOX_GIVES(gives_kind, &A::kind)
WHITEBOX_GIVES(gives_client_role, &A::client)
WHITEBOX_GIVES(gives_server_role, &A::server)
WHITEBOX_GIVES(gives_callbacks, &A::callbacks)
WHITEBOX_GIVES(gives_factories, &A::factories)
WHITEBOX_GIVES(gives_layout, &A::layout)
WHITEBOX_GIVES(gives_client_operations, &A::client_operations)
#undef WHITEBOX_GIVES

// One table of records: procedural_cases.h and timer_cases.h.
template <class A>
struct ProceduralAdapter {
    static_assert(gives_texts<A>::value, "Program::texts: the program's row of texts (texts.h)");
    static_assert(gives_handle_t<A>::value,
                  "Program::handle_t: what the operations take for a connection "
                  "(from SlotIndex or RecordPointer)");
    static_assert(gives_slot<A>::value, "Program::slot(i): the handle of the table's entry i");
    static_assert(gives_range_text<A>::value,
                  "Program::range_text: the check every operation makes of its handle");
    static_assert(gives_bad_handles<A>::value,
                  "Program::bad_handles(): handles outside the table, each with a name");
    static_assert(gives_server_read<A>::value,
                  "Program::server_read: the routine that relays the chat's bytes");
    static_assert(gives_server_read_name<A>::value,
                  "Program::server_read_name: that routine's name, as its check reports it");
    static_assert(gives_client_read<A>::value,
                  "Program::client_read: the routine that copies the client's bytes");
    static_assert(gives_timers<A>::value,
                  "Program::timers: the timer table and the reconnection (whitebox::Timers), "
                  "{} for none");
    static_assert(gives_add_cb<A>::value,
                  "Program::add_cb: what stores a record's read callback, nullptr for none");
};

// Objects: object_cases.h, operations.h and the cases of the program's kind.
template <class A>
struct ObjectAdapter {
    static_assert(gives_texts<A>::value, "Program::texts: the program's row of texts (texts.h)");
    static_assert(gives_sig_after<A>::value,
                  "Program::sig::after: TIMER::after's signature, as reported");
    static_assert(gives_sig_server_read<A>::value,
                  "Program::sig::server_read: the server's read's signature, as reported");
    static_assert(gives_client<A>::value,
                  "Program::Client: the class of the program's clients (CONN for one class)");
    static_assert(gives_server<A>::value,
                  "Program::Server: the class of the program's servers (CONN for one class)");
    static_assert(gives_table<A>::value,
                  "Program::table: what holds the objects (whitebox::Table)");
    static_assert(gives_kind<A>::value,
                  "Program::kind: the field that says client or server (whitebox::KindField), "
                  "{} where the class says it");
    static_assert(gives_client_role<A>::value && gives_server_role<A>::value,
                  "Program::client, Program::server: the members each role is opened, handled "
                  "and read by (whitebox::Role)");
    static_assert(gives_callbacks<A>::value,
                  "Program::callbacks: the read callbacks registered on an object "
                  "(whitebox::Callbacks), {} for none");
#ifndef CHAT_WINDOWS_LINE
    static_assert(gives_sig_add_fd<A>::value,
                  "Program::sig::add_fd: CONN::add_fd's signature, as reported");
    static_assert(gives_sig_open1_<A>::value,
                  "Program::sig::open1_: the reconnection callback's signature, as reported");
    static_assert(gives_open1_<A>::value,
                  "Program::open1_: the timer callback of a client's next try");
#else
    static_assert(gives_sig_get_sockfd<A>::value,
                  "Program::sig::get_sockfd: CONN::get_sockfd's signature, as reported");
    static_assert(gives_get_fds<A>::value,
                  "Program::get_fds: the accessor of an object's set (whitebox::Accessor), "
                  "{} for none");
#endif
};

} // namespace whitebox

#endif
