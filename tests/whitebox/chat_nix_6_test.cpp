// chat-nix-6 from the inside: its source compiled in with main renamed and
// the members of its classes open to the tests, so the table, the objects
// and their operations can be used directly, with the monotonic clock its
// timers read settable.
#include "object_headers.h"

#define PROGRAM_SOURCE "chat-nix-6.cpp"
#include "program_source.h"

#include "adapter.h"

// The adapter: how the program names what the shared cases use, and what it
// has.
struct Program {
    // The program's row of texts (tests/support/programs.cpp), and the
    // signatures, as reported, of the functions only these tests name.
    static inline const harness::Texts &texts = harness::texts_of("chat-nix-6");

    struct sig {
        static constexpr const char *add_fd = "void CONN::add_fd(int)";
        static constexpr const char *server_read = "virtual int SERVER::cb_read(int)";
        static constexpr const char *open1_ = "static void CLIENT::open1_(void*)";
        static constexpr const char *after = "static int TIMER::after(int, cb_timer_t, void*)";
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
    // client or a server by its class, and answers through virtual members.
    using Client = CLIENT;
    using Server = SERVER;
    static constexpr whitebox::Table table = whitebox::Table::owning_pointers;
    static constexpr whitebox::KindField<CONN> kind = {};
    static constexpr whitebox::Role<CONN, int> client = {&CONN::open, &CONN::handle,
                                                         &CONN::cb_read};
    static constexpr whitebox::Role<CONN, int> server = client;
    static constexpr whitebox::Callbacks<CONN, int> callbacks = {};

    // CONN's virtual operations (virtual_table.h), and those of a client's
    // alone, which a server answers by doing nothing: the reopen is virtual,
    // and connect finishes a connect from the write set.
    static constexpr whitebox::Layout layout = {
        "open 2, open1 3, reopen 4, handle 5, cb_read 6, connect 7", "4"};
    static constexpr whitebox::Named<void (CONN::*)()> client_operations[] = {
        {"open1", &CONN::open1}, {"reopen", &CONN::reopen}, {"connect", &CONN::connect}};
};
template struct whitebox::ObjectAdapter<Program>;

// The suites of its cases, as ctest lists them.
#define PROGRAM_TEST ChatNix6Test
#define HEAP_TEST ChatNix6HeapTest

#include "object_cases.h"
#include "object_heap_cases.h"
#include "class_cases.h"
