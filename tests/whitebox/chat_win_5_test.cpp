// chat-win-5 from the inside, on the Linux build of the Windows line: its
// source compiled in with main renamed and the members of its class open to
// the tests, so the table of owning pointers, the objects and their
// operations can be used directly, with the monotonic clock its timers read
// settable.
#include "object_headers.h"
#include "windows_line.h"

#define PROGRAM_SOURCE "chat-win-5.cpp"
#include "program_source.h"

#include "adapter.h"

// The adapter: how the program names what the shared cases use, and what it
// has.
struct Program {
    // The program's row of texts (tests/support/programs.cpp), and the
    // signatures, as reported, of the functions only these tests name.
    static inline const harness::Texts &texts = harness::texts_of("chat-win-5");

    struct sig {
        static constexpr const char *server_read = "int CONN::cb_server_read(SOCKET)";
        static constexpr const char *after = "static int TIMER::after(int, cb_timer_t, void*)";
        static constexpr const char *get_sockfd = "static SOCKET CONN::get_sockfd(CONN*)";
    };

    // Every factory of the program, with its signature as reported.
    static std::vector<whitebox::Factory<CONN>> factories()
    {
        return {{"static CONN* CONN::factory()", CONN::factory}};
    }

    // Its objects are made on the heap, the table owning them; an object is a
    // client or a server by its kind, and each operation is a member named
    // after its role.
    using Client = CONN;
    using Server = CONN;
    static constexpr whitebox::Table table = whitebox::Table::owning_pointers;
    static constexpr whitebox::KindField<CONN> kind = {&CONN::type, CONN_FREE, CONN_SERVER,
                                                       CONN_CLIENT};
    static constexpr whitebox::Role<CONN, SOCKET> client = {
        &CONN::client_open, &CONN::client_handle, &CONN::cb_client_read};
    static constexpr whitebox::Role<CONN, SOCKET> server = {
        &CONN::server_open, &CONN::server_handle, &CONN::cb_server_read};
    static constexpr whitebox::Callbacks<CONN, SOCKET> callbacks = {};

    // No accessor of an object's set: only its socket's.
    static constexpr whitebox::Accessor<CONN, const fd_set *> get_fds = {};
};
template struct whitebox::ObjectAdapter<Program>;

// The suites of its cases, as ctest lists them.
#define PROGRAM_TEST ChatWin5Test
#define HEAP_TEST ChatWin5HeapTest
#define KEYBOARD_TEST ChatWin5KeyboardTest

#include "object_cases.h"
#include "object_heap_cases.h"
#include "windows_object_cases.h"
#include "keyboard_cases.h"
