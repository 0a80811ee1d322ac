// Where a class's operations stand in its virtual table.  In the Itanium
// C++ ABI that g++ follows, a pointer to a virtual member function holds 1
// plus the byte offset of the function's entry in the virtual table, and a
// pointer to any other member function the function's address, which is
// even.  The entries follow the order of declaration; a virtual destructor
// takes two.
//
// Included before the program's source: in a test of the Windows line
// `connect` is a macro once the program has been read, and the name must be
// spelled here before that.
#ifndef CHAT_TESTS_VIRTUAL_TABLE_H
#define CHAT_TESTS_VIRTUAL_TABLE_H

#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

namespace vtable
{

const long plain = -1; // a member function, not virtual
const long none = -2;  // no member function of that name

template <class M>
long entry(M member)
{
    struct {
        std::ptrdiff_t ptr, adj;
    } rep;
    static_assert(sizeof member == sizeof rep, "an Itanium pointer to member function");
    std::memcpy(&rep, &member, sizeof rep);
    return rep.ptr & 1 ? long((rep.ptr - 1) / std::ptrdiff_t(sizeof(void *))) : plain;
}

// entry_of_NAME<T>::get(): the entry of T's member function NAME, plain or none.
#define VTABLE_ENTRY_OF(NAME)                                                                      \
    template <class T, class = void>                                                               \
    struct entry_of_##NAME {                                                                       \
        static long get() { return none; }                                                         \
    };                                                                                             \
    template <class T>                                                                             \
    struct entry_of_##NAME<                                                                        \
        T, std::enable_if_t<std::is_member_function_pointer<decltype(&T::NAME)>::value>> {         \
        static long get() { return entry(&T::NAME); }                                              \
    };

VTABLE_ENTRY_OF(open)
VTABLE_ENTRY_OF(open1)
VTABLE_ENTRY_OF(reopen)
VTABLE_ENTRY_OF(handle)
VTABLE_ENTRY_OF(cb_read)
VTABLE_ENTRY_OF(connect)
#undef VTABLE_ENTRY_OF

inline std::string text(long e)
{
    return e == none ? "none" : e == plain ? "plain" : std::to_string(e);
}

// The connection operations of T, each with its entry, "plain" or "none".
template <class T>
std::string operations()
{
    return "open " + text(entry_of_open<T>::get()) + ", open1 " + text(entry_of_open1<T>::get()) +
           ", reopen " + text(entry_of_reopen<T>::get()) + ", handle " +
           text(entry_of_handle<T>::get()) + ", cb_read " + text(entry_of_cb_read<T>::get()) +
           ", connect " + text(entry_of_connect<T>::get());
}

} // namespace vtable

#endif
