// chat-nix-8 from the inside: its source compiled in with main renamed and
// the members of its classes open to the tests, so the table, the objects
// and their operations can be used directly, with the monotonic clock its
// timers read settable.
#include "object_headers.h"

#define PROGRAM_SOURCE "chat-nix-8.cpp"
#include "program_source.h"

#include "adapter.h"

// The adapter: how the program names what the shared cases use, and what it
// has.
struct Program {
    // The program's row of texts (tests/support/programs.cpp), and the
    // signatures, as reported, of the functions only these tests name.
    static inline const harness::Texts &texts = harness::texts_of("chat-nix-8");

    struct sig {
        static constexpr const char *add_fd = "void CONN::add_fd(int)";
        static constexpr const char *server_read = "int cb_chat_server_read(CONN*, int)";
        static constexpr const char *open1_ = "static void CLIENT::open1_(void*)";
        static constexpr const char *after = "static int TIMER::after(int, cb_timer_t, void*)";
        static constexpr const char *add_cb = "void CONN::add_cb(cb_read_t)";
        static constexpr const char *get_fds = "static const fd_set* CONN::get_fds(CONN*)";
        static constexpr const char *get_sockfd = "static int CONN::get_sockfd(CONN*)";
    };

    // The reconnection timer's callback.
    static constexpr cb_timer_t open1_ = CLIENT::open1_;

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
    static constexpr whitebox::Role<CONN, int> client = {&CONN::open, &CONN::handle, nullptr};
    static constexpr whitebox::Role<CONN, int> server = client;
    static constexpr whitebox::Callbacks<CONN, int> callbacks = {
        &CONN::add_cb, &CONN::cb_read, cb_chat_client_read, cb_chat_server_read};

    // CONN's virtual operations (virtual_table.h), and those of a client's
    // alone, which a server answers by doing nothing: the reopen is CLIENT's
    // own, which nothing derived can replace, and connect finishes a connect
    // from the write set.
    static constexpr whitebox::Layout layout = {
        "open 2, open1 3, reopen none, handle 4, cb_read none, connect 5", "plain"};
    static constexpr whitebox::Named<void (CONN::*)()> client_operations[] = {
        {"open1", &CONN::open1}, {"connect", &CONN::connect}};
};
template struct whitebox::ObjectAdapter<Program>;

// The suites of its cases, as ctest lists them.
#define PROGRAM_TEST ChatNix8Test
#define HEAP_TEST ChatNix8HeapTest

#include "object_cases.h"
#include "object_heap_cases.h"
#include "class_cases.h"
#include "registered_callback_cases.h"
