// One header's definitions, used by two files.
#include "shared.h"

int first_user(int n)
{
    return shared_larger(shared_twice(n), n);
}
