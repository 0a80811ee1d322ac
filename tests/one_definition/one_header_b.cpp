// The second user of shared.h (one_header_a.cpp).
#include "shared.h"

int second_user(int n)
{
    return shared_larger(n, shared_twice(n));
}
