// chat-nix-5 from the inside: its source compiled in with main renamed and
// the members of its class open to the tests, so the table of owning
// pointers, the objects and their operations can be used directly, with the
// monotonic clock its timers read settable.
#include "object_headers.h"

#define private public
#define protected public
#define main chat_nix_5_main
#include "chat-nix-5.cpp"
#undef main
#undef protected
#undef private
#undef clock_gettime

#define STAGE 5
#define SUITE(name) ChatNix5##name

// How stage 5 spells the operations the shared cases use.  The objects are
// made by the factory; an object is a client or a server by its kind.
namespace stage
{
// The program's row of texts (tests/support/programs.cpp), and the
// signatures, as reported, of the functions only these tests name.
const harness::Texts &texts = harness::texts_of("chat-nix-5");

namespace sig
{
const char *const add_fd = "void CONN::add_fd(int)";
const char *const server_read = "int CONN::cb_server_read(int)";
const char *const open1_ = "static void CONN::client_open1_(void*)";
const char *const after = "static int TIMER::after(int, cb_timer_t, void*)";
} // namespace sig

const cb_timer_t open1_ = CONN::client_open1_;

// The objects live anywhere on the heap now: only a null one is refused.
const char *const open1_text = "obj != nullptr";

inline std::vector<std::pair<std::string, void *>> bad_objects()
{
    return {{"nullptr", nullptr}};
}
} // namespace stage

#include "member_stage.h"

#include "object_cases.h"
#include "object_heap_cases.h"

std::vector<Factory> stage::factories()
{
    return {{"static CONN* CONN::factory()", CONN::factory}};
}
