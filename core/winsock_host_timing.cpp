// When the Linux Winsock layer lets an outcome show: as a Windows host
// would, not as soon as Linux knows it.
#define CHAT_WINSOCK_LAYER_IMPLEMENTATION
#include "winsock_layer_parts.h"

// A Windows host answers a reset to its SYN by sending the SYN again, up to
// three more times about 500 ms apart: no failed connect shows sooner.  A
// client that tries again at once then tries about once a second.
#define CONNECT_FAIL_DELAY 1000 // ms from the attempt

namespace wsl
{

int ms_until_failure_shows(const socket_state &st)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (st.connect_since.tv_sec - now.tv_sec) * 1000LL +
                   (st.connect_since.tv_nsec - now.tv_nsec) / 1000000 + CONNECT_FAIL_DELAY;
    return ms > 0 ? (int)ms : 0;
}

} // namespace wsl
