#pragma once

/// @file
/// Atomic access to plain 32-bit values. The endpoints' cross-thread flags and counters are
/// plain BOOL and DWORD members, as host code expects them (printf("%u"), a BOOL* handed
/// on); every access that may race goes through these calls instead, the way Win32 code uses
/// InterlockedExchange on such a value. Each call is a full barrier, as on Windows, and may
/// be made from any thread; none blocks.
///
/// The Win32 calls take a LONG volatile*. On Windows the system headers declare them; here
/// they are defined over the compiler's atomics with the same meaning, so host code written
/// against them compiles unchanged. A host that sets or reads a flag that a library thread
/// reads or sets, while that thread runs, uses them (or the helpers below) too.

#include <socketlib/platform/Types.h>

#include <cstdint>
#include <type_traits>

#if !defined(_WIN32)

/// The 32-bit signed integer of the Win32 calls.
typedef std::int32_t LONG;

/// Stores lValue in *plTarget; returns the value it replaced.
inline LONG InterlockedExchange(LONG volatile* plTarget, LONG lValue)
{
    return __atomic_exchange_n(plTarget, lValue, __ATOMIC_SEQ_CST);
}
/// Stores lExchange in *plDestination if it holds lComparand; returns the value it held.
inline LONG InterlockedCompareExchange(LONG volatile* plDestination, LONG lExchange,
                                       LONG lComparand)
{
    __atomic_compare_exchange_n(plDestination, &lComparand, lExchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return lComparand;
}
/// Adds lValue to *plAddend (modulo 2^32); returns the value before the addition.
inline LONG InterlockedExchangeAdd(LONG volatile* plAddend, LONG lValue)
{
    // Unsigned arithmetic: the sum wraps instead of overflowing.
    return static_cast<LONG>(__atomic_fetch_add(reinterpret_cast<volatile std::uint32_t*>(plAddend),
                                                static_cast<std::uint32_t>(lValue),
                                                __ATOMIC_SEQ_CST));
}
/// Adds 1 to *plAddend; returns the new value.
inline LONG InterlockedIncrement(LONG volatile* plAddend)
{
    return InterlockedExchangeAdd(plAddend, 1) + 1;
}
/// Takes 1 from *plAddend; returns the new value.
inline LONG InterlockedDecrement(LONG volatile* plAddend)
{
    return InterlockedExchangeAdd(plAddend, -1) - 1;
}

#endif  // !_WIN32

namespace socketlib {
namespace platform {

// Typed forms for BOOL, DWORD and the other 32-bit integers, which the library itself uses.

/// Admits the integer types of 32 bits.
template <class T>
using IfPlain32 = std::enable_if_t<std::is_integral<T>::value && sizeof(T) == 4, int>;

#if defined(__GNUC__)
/// Reads value, a full barrier.
template <class T, IfPlain32<T> = 0>
inline T InterlockedRead(const T& value)
{
    return __atomic_load_n(&value, __ATOMIC_SEQ_CST);
}
/// Stores newValue in value, a full barrier.
template <class T, IfPlain32<T> = 0>
inline void InterlockedWrite(T& value, T newValue)
{
    __atomic_store_n(&value, newValue, __ATOMIC_SEQ_CST);
}
/// Adds addend to value modulo 2^32, a full barrier.
template <class T, IfPlain32<T> = 0>
inline void InterlockedAdd32(T& value, T addend)
{
    using U = std::make_unsigned_t<T>;
    __atomic_fetch_add(reinterpret_cast<U*>(&value), static_cast<U>(addend), __ATOMIC_SEQ_CST);
}
#else
template <class T, IfPlain32<T> = 0>
inline T InterlockedRead(const T& value)
{
    return static_cast<T>(
        InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(const_cast<T*>(&value)), 0, 0));
}
template <class T, IfPlain32<T> = 0>
inline void InterlockedWrite(T& value, T newValue)
{
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&value), static_cast<LONG>(newValue));
}
template <class T, IfPlain32<T> = 0>
inline void InterlockedAdd32(T& value, T addend)
{
    InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&value), static_cast<LONG>(addend));
}
#endif

}  // namespace platform
}  // namespace socketlib
