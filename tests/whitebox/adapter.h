// What a white-box test's adapter gives the shared cases, checked by the
// compiler.  A test compiles its program's source in and then describes it
// in one struct, Program: the names its reports give its functions, the
// handles its operations refuse, how its reads are called.  Right after the
// struct it instantiates the check of its family:
//
//     template struct whitebox::ProceduralAdapter<Program>;   // stages 0-3
//     template struct whitebox::ObjectAdapter<Program>;       // stages 4-8
//
// A member left out fails that line, "required from here", with an error
// that names the member and says what it is.  The build defines STAGE (and
// on the Windows line CHAT_WINDOWS_LINE): which members a stage needs
// follows from them.
//
// The suites a test's cases are filed under are named by the test too, as
// ctest lists them (ChatNix3Test, ChatNix3TimerTest, ...): each case header
// says which it needs, and stops the build without one.
#ifndef CHAT_TESTS_WHITEBOX_ADAPTER_H
#define CHAT_TESTS_WHITEBOX_ADAPTER_H

#include <type_traits>

#ifndef STAGE
#error "STAGE, the program's stage, comes from the build (tests/CMakeLists.txt)"
#endif

namespace whitebox
{

// A factory of the program's and its signature as reported.
template <class Conn>
struct Factory {
    const char *function;
    Conn *(*make)();
};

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
WHITEBOX_GIVES(gives_sig_after, &A::sig::after)
WHITEBOX_GIVES(gives_sig_server_read, &A::sig::server_read)
WHITEBOX_GIVES(gives_sig_add_fd, &A::sig::add_fd)
WHITEBOX_GIVES(gives_sig_open1_, &A::sig::open1_)
WHITEBOX_GIVES(gives_sig_factory, &A::sig::factory)
WHITEBOX_GIVES(gives_sig_add_cb, &A::sig::add_cb)
WHITEBOX_GIVES(gives_sig_get_fds, &A::sig::get_fds)
WHITEBOX_GIVES(gives_sig_get_sockfd, &A::sig::get_sockfd)
WHITEBOX_GIVES(gives_open1_, &A::open1_)
WHITEBOX_GIVES(gives_open1_text, &A::open1_text)
WHITEBOX_GIVES(gives_bad_objects, &A::bad_objects)
WHITEBOX_GIVES(gives_client, sizeof(typename A::Client))
WHITEBOX_GIVES(gives_server, sizeof(typename A::Server))
WHITEBOX_GIVES(gives_factories, &A::factories)
#undef WHITEBOX_GIVES

// Stages 0-3: procedural_cases.h and timer_cases.h.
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
                  "Program::server_read(h, fd): the routine that relays the chat's bytes");
    static_assert(gives_server_read_name<A>::value,
                  "Program::server_read_name: that routine's name, as its check reports it");
    static_assert(gives_client_read<A>::value,
                  "Program::client_read(h, fd): the routine that copies the client's bytes");
};

// Stages 4-8: object_cases.h and the cases of the stage's kind.
template <class A>
struct ObjectAdapter {
    static_assert(gives_texts<A>::value, "Program::texts: the program's row of texts (texts.h)");
    static_assert(gives_sig_after<A>::value,
                  "Program::sig::after: TIMER::after's signature, as reported");
    static_assert(gives_sig_server_read<A>::value,
                  "Program::sig::server_read: the server's read's signature, as reported");
#ifndef CHAT_WINDOWS_LINE
    static_assert(gives_sig_add_fd<A>::value,
                  "Program::sig::add_fd: CONN::add_fd's signature, as reported");
    static_assert(gives_sig_open1_<A>::value,
                  "Program::sig::open1_: the reconnection callback's signature, as reported");
    static_assert(gives_open1_<A>::value,
                  "Program::open1_: the timer callback of a client's next try");
    static_assert(gives_open1_text<A>::value,
                  "Program::open1_text: the check that callback makes of its argument");
    static_assert(gives_bad_objects<A>::value,
                  "Program::bad_objects(): arguments that callback refuses, each with a name");
#else
    static_assert(gives_sig_get_sockfd<A>::value,
                  "Program::sig::get_sockfd: CONN::get_sockfd's signature, as reported");
#endif
#if STAGE == 4
    static_assert(gives_sig_factory<A>::value,
                  "Program::sig::factory: CONN::factory's signature, as reported");
#else
    static_assert(gives_factories<A>::value,
                  "Program::factories(): every factory of the program, with its signature");
#endif
#if STAGE >= 6
    static_assert(gives_client<A>::value, "Program::Client: the client class the program makes");
    static_assert(gives_server<A>::value, "Program::Server: the server class the program makes");
#endif
#if STAGE >= 8
    static_assert(gives_sig_add_cb<A>::value,
                  "Program::sig::add_cb: CONN::add_cb's signature, as reported");
    static_assert(gives_sig_get_fds<A>::value,
                  "Program::sig::get_fds: CONN::get_fds's signature, as reported");
#if !defined(CHAT_WINDOWS_LINE)
    static_assert(gives_sig_get_sockfd<A>::value,
                  "Program::sig::get_sockfd: CONN::get_sockfd's signature, as reported");
#endif
#endif
};

} // namespace whitebox

#endif
