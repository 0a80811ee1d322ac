// Definitions that every file including them shares: one place each, however
// many objects carry a copy.
#ifndef ONE_DEFINITION_SHARED_H
#define ONE_DEFINITION_SHARED_H

inline int shared_twice(int n)
{
    return 2 * n;
}

template <class T>
T shared_larger(T a, T b)
{
    return a > b ? a : b;
}

#endif
