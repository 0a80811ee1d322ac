// The whole send's cases on the Windows build, Winsock itself: a program
// that prints one line per case and fails when one does.
#include <stdio.h>

#include "send_contract.h"

int main(void)
{
    int failures = 0;
    for (int i = 0; i < send_case_count; i++) {
        std::string result = send_cases[i].run(wsa_send_impl);
        if (result.empty()) {
            printf("ok   %s\n", send_cases[i].name);
        } else {
            printf("FAIL %s: %s\n", send_cases[i].name, result.c_str());
            failures++;
        }
        fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
