// chat-win-8 from the inside, on the Linux build of the Windows line: its
// source compiled in with main renamed and the members of its classes open
// to the tests, so the table, the objects and their operations can be used
// directly, with the monotonic clock its timers read settable.
#include "object_headers.h"
#include "windows_line.h"

#define PROGRAM_SOURCE "chat-win-8.cpp"
#include "program_source.h"

#include "adapter.h"

// The adapter: how the program names what the shared cases use, and what it
// has.
struct Program {
    // The program's row of texts (tests/support/programs.cpp), and the
    // signatures, as reported, of the functions only these tests name.
    static inline const harness::Texts &texts = harness::texts_of("chat-win-8");

    struct sig {
        static constexpr const char *server_read = "int cb_chat_server_read(CONN*, SOCKET)";
        static constexpr const char *after = "static int TIMER::after(int, cb_timer_t, void*)";
        static constexpr const char *get_sockfd = "static SOCKET CONN::get_sockfd(CONN*)";
        static constexpr const char *add_cb = "void CONN::add_cb(cb_read_t)";
    };

    // Every factory of the program, with its signature as reported.
    static std::vector<whitebox::Factory<CONN>> factories()
    {
        return {{"static CONN* CLIENT::factory()", CLIENT::factory},
                {"static CONN* SERVER::factory()", SERVER::factory}};
    }

    // Its objects are made on the heap, the table owning them; an object is a
    // client or a server by its class, and what it does with the bytes that
    // arrive is the chat function registered on it, as main does.
    using Client = CLIENT;
    using Server = SERVER;
    static constexpr whitebox::Table table = whitebox::Table::owning_pointers;
    static constexpr whitebox::KindField<CONN> kind = {};
    static constexpr whitebox::Role<CONN, SOCKET> client = {&CONN::open, &CONN::handle, nullptr};
    static constexpr whitebox::Role<CONN, SOCKET> server = client;
    static constexpr whitebox::Callbacks<CONN, SOCKET> callbacks = {
        &CONN::add_cb, &CONN::cb_read, cb_chat_client_read, cb_chat_server_read};

    // CONN's virtual operations (virtual_table.h), and those of a client's
    // alone, which a server answers by doing nothing: a failed connect is
    // repeated from the except set through a virtual reopen, and there is no
    // connect for the write set.
    static constexpr whitebox::Layout layout = {
        "open 2, open1 3, reopen 4, handle 5, cb_read none, connect none", "4"};
    static constexpr whitebox::Named<void (CONN::*)()> client_operations[] = {
        {"open1", &CONN::open1}, {"reopen", &CONN::reopen}};

    // The accessor of an object's set, for the chat functions.  On this build
    // fd_set is the socket layer's own.
    static constexpr whitebox::Accessor<CONN, const fd_set *> get_fds = {
        "static const wsl::fd_set* CONN::get_fds(CONN*)", CONN::get_fds};
};
template struct whitebox::ObjectAdapter<Program>;

// The suites of its cases, as ctest lists them.
#define PROGRAM_TEST ChatWin8Test
#define HEAP_TEST ChatWin8HeapTest
#define KEYBOARD_TEST ChatWin8KeyboardTest

#include "object_cases.h"
#include "object_heap_cases.h"
#include "class_cases.h"
#include "windows_object_cases.h"
#include "windows_class_cases.h"
#include "keyboard_cases.h"
#include "registered_callback_cases.h"
