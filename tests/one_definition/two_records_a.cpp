// A record of calls under a name that another file gives its own record
// too: this send never waits, the other one's does.
#include "shared.h"

struct net {
    static int send_some(int flags) { return flags | 0x40; }
};

int offer(int flags)
{
    return shared_larger(net::send_some(flags), shared_twice(flags));
}
