// chat-win-5 from the inside, on the Linux build of the Windows line: its
// source compiled in with main renamed and the members of its class open to
// the tests, so the table of owning pointers, the objects and their
// operations can be used directly, with the monotonic clock its timers read
// settable.
#define PROGRAM_FILE "windows/chat-win-5.cpp"
#include "object_headers.h"
#include "windows_line.h"

#define private public
#define protected public
#define main chat_win_5_main
#include "chat-win-5.cpp"
#undef main
#undef protected
#undef private
#undef clock_gettime

#define STAGE 5
#define SUITE(name) ChatWin5##name

// How stage 5 spells the operations the shared cases use.  The objects are
// made by the factory; an object is a client or a server by its kind.
namespace stage
{
// The program's row of texts (tests/support/programs.cpp), and the
// signatures, as reported, of the functions only these tests name.
const harness::Texts &texts = harness::texts_of("chat-win-5");

namespace sig
{
const char *const server_read = "int CONN::cb_server_read(SOCKET)";
const char *const after = "static int TIMER::after(int, cb_timer_t, void*)";
const char *const get_sockfd = "static SOCKET CONN::get_sockfd(CONN*)";
} // namespace sig
} // namespace stage

#include "member_stage.h"

#include "object_cases.h"
#include "object_heap_cases.h"
#include "windows_object_cases.h"
#include "keyboard_cases.h"

std::vector<Factory> stage::factories()
{
    return {{"static CONN* CONN::factory()", CONN::factory}};
}
