// chat-nix-8 from the inside: its source compiled in with main renamed and
// the members of its classes open to the tests, so the table, the objects
// and their operations can be used directly, with the monotonic clock its
// timers read settable.
#include "object_headers.h"

#define PROGRAM_SOURCE "chat-nix-8.cpp"
#include "program_source.h"

#include "adapter.h"

// The adapter: how the program names what the shared cases use.  An object is
// a client or a server by its class; what it does with the bytes that arrive
// is the chat function registered on it, as main does.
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

    using Client = CLIENT;
    using Server = SERVER;

    // The reconnection timer's callback; it refuses only a null object.
    static constexpr cb_timer_t open1_ = CLIENT::open1_;
    static constexpr const char *open1_text = "obj != nullptr";

    static std::vector<std::pair<std::string, void *>> bad_objects()
    {
        return {{"nullptr", nullptr}};
    }

    // Every factory of the program, with its signature as reported.
    static std::vector<whitebox::Factory<CONN>> factories()
    {
        return {{"static CONN* CLIENT::factory()", CLIENT::factory},
                {"static CONN* SERVER::factory()", SERVER::factory}};
    }
};
template struct whitebox::ObjectAdapter<Program>;

// The suites of its cases, as ctest lists them.
#define STAGE_TEST ChatNix8Test
#define HEAP_TEST ChatNix8HeapTest

#include "class_stage.h"

#include "object_cases.h"
#include "object_heap_cases.h"
#include "registered_callback_cases.h"
