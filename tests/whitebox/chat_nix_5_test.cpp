// chat-nix-5 from the inside: its source compiled in with main renamed and
// the members of its class open to the tests, so the table of owning
// pointers, the objects and their operations can be used directly, with the
// monotonic clock its timers read settable.
#include "object_headers.h"

#define PROGRAM_SOURCE "chat-nix-5.cpp"
#include "program_source.h"

#include "adapter.h"

// The adapter: how the program names what the shared cases use.  The objects
// are made by the factory; an object is a client or a server by its kind.
struct Program {
    // The program's row of texts (tests/support/programs.cpp), and the
    // signatures, as reported, of the functions only these tests name.
    static inline const harness::Texts &texts = harness::texts_of("chat-nix-5");

    struct sig {
        static constexpr const char *add_fd = "void CONN::add_fd(int)";
        static constexpr const char *server_read = "int CONN::cb_server_read(int)";
        static constexpr const char *open1_ = "static void CONN::client_open1_(void*)";
        static constexpr const char *after = "static int TIMER::after(int, cb_timer_t, void*)";
    };

    static constexpr cb_timer_t open1_ = CONN::client_open1_;

    // The objects live anywhere on the heap now: only a null one is refused.
    static constexpr const char *open1_text = "obj != nullptr";

    static std::vector<std::pair<std::string, void *>> bad_objects()
    {
        return {{"nullptr", nullptr}};
    }

    // Every factory of the program, with its signature as reported.
    static std::vector<whitebox::Factory<CONN>> factories()
    {
        return {{"static CONN* CONN::factory()", CONN::factory}};
    }
};
template struct whitebox::ObjectAdapter<Program>;

// The suites of its cases, as ctest lists them.
#define STAGE_TEST ChatNix5Test
#define HEAP_TEST ChatNix5HeapTest

#include "member_stage.h"

#include "object_cases.h"
#include "object_heap_cases.h"
