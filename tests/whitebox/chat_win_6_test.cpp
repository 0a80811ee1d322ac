// chat-win-6 from the inside, on the Linux build of the Windows line: its
// source compiled in with main renamed and the members of its classes open
// to the tests, so the table, the objects and their operations can be used
// directly, with the monotonic clock its timers read settable.
#define PROGRAM_FILE "windows/chat-win-6.cpp"
#include "object_headers.h"
#include "windows_line.h"

#define private public
#define protected public
#define main chat_win_6_main
#include "chat-win-6.cpp"
#undef main
#undef protected
#undef private
#undef clock_gettime

#define STAGE 6
#define SUITE(name) ChatWin6##name

// How stage 6 spells the operations the shared cases use.  An object is a
// client or a server by its class, and answers through virtual members.
namespace stage
{
// The program's row of texts (tests/support/programs.cpp), and the
// signatures, as reported, of the functions only these tests name.
const harness::Texts &texts = harness::texts_of("chat-win-6");

namespace sig
{
const char *const server_read = "virtual int SERVER::cb_read(SOCKET)";
const char *const after = "static int TIMER::after(int, cb_timer_t, void*)";
const char *const get_sockfd = "static SOCKET CONN::get_sockfd(CONN*)";
} // namespace sig

using Client = CLIENT;
using Server = SERVER;
} // namespace stage

#include "class_stage.h"

#include "object_cases.h"
#include "object_heap_cases.h"
#include "windows_object_cases.h"
#include "keyboard_cases.h"

std::vector<Factory> stage::factories()
{
    return {{"static CONN* CLIENT::factory()", CLIENT::factory},
            {"static CONN* SERVER::factory()", SERVER::factory}};
}
