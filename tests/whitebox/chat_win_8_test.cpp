// chat-win-8 from the inside, on the Linux build of the Windows line: its
// source compiled in with main renamed and the members of its classes open
// to the tests, so the table, the objects and their operations can be used
// directly, with the monotonic clock its timers read settable.
#define PROGRAM_FILE "windows/chat-win-8.cpp"
#include "object_headers.h"
#include "windows_line.h"

#define private public
#define protected public
#define main chat_win_8_main
#include "chat-win-8.cpp"
#undef main
#undef protected
#undef private
#undef clock_gettime

#define STAGE 8
#define SUITE(name) ChatWin8##name

// How stage 8 spells the operations the shared cases use.  An object is a
// client or a server by its class; what it does with the bytes that arrive
// is the chat function registered on it, as main does.
namespace stage
{
// The program's row of texts (tests/support/programs.cpp), and the
// signatures, as reported, of the functions only these tests name.
const harness::Texts &texts = harness::texts_of("chat-win-8");

namespace sig
{
const char *const server_read = "int cb_chat_server_read(CONN*, SOCKET)";
const char *const after = "static int TIMER::after(int, cb_timer_t, void*)";
const char *const get_sockfd = "static SOCKET CONN::get_sockfd(CONN*)";
const char *const get_fds = "static const fd_set* CONN::get_fds(CONN*)";
const char *const add_cb = "void CONN::add_cb(CONN::cb_read_t)";
} // namespace sig

using Client = CLIENT;
using Server = SERVER;
} // namespace stage

#include "class_stage.h"

#include "object_cases.h"
#include "object_heap_cases.h"
#include "windows_object_cases.h"
#include "keyboard_cases.h"
#include "registered_callback_cases.h"

std::vector<Factory> stage::factories()
{
    return {{"static CONN* CLIENT::factory()", CLIENT::factory},
            {"static CONN* SERVER::factory()", SERVER::factory}};
}
