// console-typer: runs a Windows console program on a console of its own and
// types into that console what arrives on standard input.  A test tool of
// the Windows build, run under Wine: a Windows program's key test (_kbhit)
// looks at its console and never at a redirected standard input, so a test
// that types at the program needs a console to type into.
//
//   console-typer PROGRAM [ARGS...]
//
// Every byte read is typed as one key, a "\n" as Enter; the end of standard
// input is typed as Ctrl-Z and Enter, the console's end of input.  The
// program's standard output and error are the typer's own.  The typer ends
// with the program's exit status (2 when it fails itself), and whatever ends
// the typer, a kill included, ends the program too.
//
// Two processes do this.  The first is started from outside and holds the
// job that takes the others with it; it starts the second with
// CREATE_NO_WINDOW, which gives that one a console with no window (Wine
// needs no display for it; AllocConsole asks for a window, and under Wine
// gets a console that does not work).  The second, on that console, starts
// the program with the console's input as its standard input, and types.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

// Marks the second process's command line, before the program's.
static const wchar_t inner_flag[] = L"--console";
static const int failed = 2; // exit status of a typer that failed itself

// Keys typed per console write: one down and one up event per byte read.
static const DWORD read_size = 256;

// How long the console may take to be ready, and how often it is asked.
static const DWORD console_wait = 5000; // ms
static const DWORD console_retry = 50;  // ms

static int fail(const char *call)
{
    fprintf(stderr, "console-typer: %s failed: error %lu\n", call, GetLastError());
    return failed;
}

// The command line after its first word, the program's own name: what
// follows, quoted as it was.  Windows reads that first word up to a closing
// quote, or else up to white space, with no escapes.
static const wchar_t *after_first_word(const wchar_t *line)
{
    if (*line == L'"') {
        line = wcschr(line + 1, L'"');
        if (line == nullptr)
            return L"";
        line++;
    }
    while (*line != L'\0' && *line != L' ' && *line != L'\t')
        line++;
    while (*line == L' ' || *line == L'\t')
        line++;
    return line;
}

// Starts command with these standard handles, all inherited.
static bool start(wchar_t *command, HANDLE in, DWORD flags, PROCESS_INFORMATION *pi)
{
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    return CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si,
                          pi);
}

// Waits for a started process and gives its exit status.
static int wait_status(const PROCESS_INFORMATION &pi)
{
    DWORD code = failed;
    WaitForSingleObject(pi.hProcess, INFINITE);
    if (!GetExitCodeProcess(pi.hProcess, &code))
        return fail("GetExitCodeProcess");
    return int(code);
}

// A key pressed and released, typing ch, as the console receives it.
static void key(INPUT_RECORD *r, char ch, WORD vk, DWORD ctrl)
{
    for (int i = 0; i < 2; i++) {
        r[i] = {};
        r[i].EventType = KEY_EVENT;
        r[i].Event.KeyEvent.bKeyDown = i == 0;
        r[i].Event.KeyEvent.wRepeatCount = 1;
        r[i].Event.KeyEvent.wVirtualKeyCode = vk;
        r[i].Event.KeyEvent.uChar.AsciiChar = ch;
        r[i].Event.KeyEvent.dwControlKeyState = ctrl;
    }
}

// The key that types byte b: Enter for a line end, else b itself.
static void key_for(INPUT_RECORD *r, char b)
{
    if (b == '\n') {
        key(r, '\r', VK_RETURN, 0);
        return;
    }
    SHORT scan = VkKeyScanA(b);
    key(r, b, scan == -1 ? 0 : LOBYTE(scan), 0);
}

// Hands every event to the console, which may take fewer than offered.
static bool type_events(HANDLE console, const INPUT_RECORD *r, DWORD n)
{
    while (n > 0) {
        DWORD written = 0;
        if (!WriteConsoleInputA(console, r, n, &written) || written == 0)
            return false;
        r += written;
        n -= written;
    }
    return true;
}

// Types standard input into the console until it ends, then Ctrl-Z and
// Enter.  Runs beside the wait for the program, which ends it.
static DWORD WINAPI typist(void *console)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char buf[read_size];
    INPUT_RECORD keys[2 * read_size];
    DWORD n;
    // A pipe whose writer has gone fails the read: the end of input too.
    while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) {
        for (DWORD i = 0; i < n; i++)
            key_for(&keys[2 * i], buf[i]);
        if (!type_events(console, keys, 2 * n)) {
            fail("WriteConsoleInput");
            return 1;
        }
    }
    key(&keys[0], 0x1a, 'Z', LEFT_CTRL_PRESSED);
    key(&keys[2], '\r', VK_RETURN, 0);
    if (!type_events(console, keys, 4)) {
        fail("WriteConsoleInput");
        return 1;
    }
    return 0;
}

// The second process: on its own console, runs the program with that
// console's input as standard input, and types.
// The console's input, as a handle the program inherits.  Under Wine the
// console of a process just started may not be ready yet on a loaded
// machine (the open fails with an invalid handle), so a failed open is
// tried again for a while.
static HANDLE open_console_input()
{
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE console = INVALID_HANDLE_VALUE;
    for (DWORD waited = 0; waited <= console_wait; waited += console_retry) {
        console =
            CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        &inherited, OPEN_EXISTING, 0, nullptr);
        if (console != INVALID_HANDLE_VALUE)
            break;
        Sleep(console_retry);
    }
    return console;
}

static int run_on_console(const wchar_t *program_line)
{
    HANDLE console = open_console_input();
    if (console == INVALID_HANDLE_VALUE)
        return fail("CreateFile CONIN$");
    // CreateProcessW may write to the command line it is given: a copy.
    std::wstring command = program_line;
    PROCESS_INFORMATION pi;
    if (!start(&command[0], console, 0, &pi))
        return fail("CreateProcess");
    if (CreateThread(nullptr, 0, typist, console, 0, nullptr) == nullptr)
        return fail("CreateThread");
    return wait_status(pi);
}

// The first process: starts the second in a job that ends with this
// process, whatever ends it, and passes its exit status on.
static int run_in_job(const wchar_t *program_line)
{
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job == nullptr ||
        !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return fail("job object");

    wchar_t self[MAX_PATH];
    DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (len == 0 || len == MAX_PATH)
        return fail("GetModuleFileName");
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + inner_flag + L" " + program_line;

    // Suspended until it is in the job, so that nothing it starts is outside.
    PROCESS_INFORMATION pi;
    if (!start(&command[0], GetStdHandle(STD_INPUT_HANDLE), CREATE_NO_WINDOW | CREATE_SUSPENDED,
               &pi))
        return fail("CreateProcess");
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        int status = fail("AssignProcessToJobObject"); // before its error is overwritten
        TerminateProcess(pi.hProcess, failed);
        return status;
    }
    ResumeThread(pi.hThread);
    return wait_status(pi);
}

int main()
{
    const wchar_t *rest = after_first_word(GetCommandLineW());
    size_t flag_len = wcslen(inner_flag);
    if (wcsncmp(rest, inner_flag, flag_len) == 0 && rest[flag_len] == L' ')
        return run_on_console(after_first_word(rest));
    if (*rest == L'\0') {
        fprintf(stderr, "usage: console-typer program [args...]\n");
        return failed;
    }
    return run_in_job(rest);
}
