// chat-nix-6 from the inside: its source compiled in with main renamed and
// the members of its classes open to the tests, so the table, the objects
// and their operations can be used directly, with the monotonic clock its
// timers read settable.
#include "object_headers.h"

#define private public
#define protected public
#define main chat_nix_6_main
#include "chat-nix-6.cpp"
#undef main
#undef protected
#undef private
#undef clock_gettime

#define STAGE 6
#define SUITE(name) ChatNix6##name

// How stage 6 spells the operations the shared cases use.  An object is a
// client or a server by its class, and answers through virtual members.
namespace stage
{
// The program's row of texts (tests/support/programs.cpp), and the
// signatures, as reported, of the functions only these tests name.
const harness::Texts &texts = harness::texts_of("chat-nix-6");

namespace sig
{
const char *const add_fd = "void CONN::add_fd(int)";
const char *const server_read = "virtual int SERVER::cb_read(int)";
const char *const open1_ = "static void CLIENT::open1_(void*)";
const char *const after = "static int TIMER::after(int, cb_timer_t, void*)";
} // namespace sig

using Client = CLIENT;
using Server = SERVER;
} // namespace stage

#include "class_stage.h"

#include "object_cases.h"
#include "object_heap_cases.h"

std::vector<Factory> stage::factories()
{
    return {{"static CONN* CLIENT::factory()", CLIENT::factory},
            {"static CONN* SERVER::factory()", SERVER::factory}};
}
