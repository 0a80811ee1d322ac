// The other record under the same name (two_records_a.cpp).
#include "shared.h"

struct net {
    static int send_some(int flags) { return flags; }
};

int send_whole(int flags)
{
    return shared_larger(net::send_some(flags), shared_twice(flags));
}
