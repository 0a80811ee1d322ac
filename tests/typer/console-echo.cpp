// console-echo: writes back every line of its standard input, then ends.
// A test tool of the Windows build, run under Wine by the fixtures that
// make a prefix ready: through the console typer, a line typed into it
// and written back shows that the prefix's console takes keys, as the
// tests that type need.
//
//   console-echo
//
// On a console it waits for a key with _kbhit and then reads the line with
// fgets, as the programs do; elsewhere (a pipe, a null device) it reads
// with fgets alone, which a console test would never answer.
#include <windows.h>

#include <conio.h>
#include <cstdio>

int main()
{
    DWORD mode;
    bool console = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    char line[256];
    for (;;) {
        while (console && !_kbhit())
            Sleep(40);
        if (fgets(line, sizeof line, stdin) == nullptr)
            return 0;
        fputs(line, stdout);
        fflush(stdout);
    }
}
