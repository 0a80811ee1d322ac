// chat-win-4 from the inside, on the Linux build of the Windows line: its
// source compiled in with main renamed and the members of its classes open
// to the tests, so the static table, the objects and their operations can
// be used directly, with the monotonic clock its timers read settable.
#define PROGRAM_FILE "windows/chat-win-4.cpp"
#include "object_headers.h"
#include "windows_line.h"

#define private public
#define protected public
#define main chat_win_4_main
#include "chat-win-4.cpp"
#undef main
#undef protected
#undef private
#undef clock_gettime

#define STAGE 4
#define SUITE(name) ChatWin4##name

// How stage 4 spells the operations the shared cases use.  The objects are
// the table's own; an object is a client or a server by its kind.
namespace stage
{
// The program's row of texts (tests/support/programs.cpp), and the
// signatures, as reported, of the functions only these tests name.
const harness::Texts &texts = harness::texts_of("chat-win-4");

namespace sig
{
const char *const server_read = "int CONN::cb_server_read(SOCKET)";
const char *const after = "static int TIMER::after(int, cb_timer_t, void*)";
const char *const factory = "static CONN* CONN::factory()";
const char *const get_sockfd = "static SOCKET CONN::get_sockfd(CONN*)";
} // namespace sig
} // namespace stage

#include "member_stage.h"

#include "object_cases.h"
#include "object_static_cases.h"
#include "windows_object_cases.h"

#include "keyboard_cases.h"
