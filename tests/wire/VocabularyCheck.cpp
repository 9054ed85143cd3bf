// Compiled, never run: the wire vocabulary, included ahead of the socket headers (the
// system's and the library's), gives no definition that they contradict, and its words are
// the system's own types where the system has them. The library's sources include it
// after the socket headers.

#include <socketlib/wire/WireTypes.h>

#include <socketlib/platform/Types.h>
#include <socketlib/wire/DataHead.h>

#include <cstdint>
#include <type_traits>

#if defined(_WIN32)
// What hosts written against windows.h see; DWORD is a long there, not an int.
static_assert(std::is_same<BYTE, unsigned char>::value, "BYTE");
static_assert(std::is_same<WORD, unsigned short>::value, "WORD");
static_assert(std::is_same<DWORD, unsigned long>::value, "DWORD");
static_assert(std::is_same<ULONGLONG, unsigned long long>::value, "ULONGLONG");
static_assert(std::is_same<BOOL, int>::value, "BOOL");
#else
static_assert(std::is_same<BYTE, std::uint8_t>::value, "BYTE");
static_assert(std::is_same<WORD, std::uint16_t>::value, "WORD");
static_assert(std::is_same<DWORD, std::uint32_t>::value, "DWORD");
static_assert(std::is_same<ULONGLONG, std::uint64_t>::value, "ULONGLONG");
static_assert(std::is_same<BOOL, int>::value, "BOOL");
#endif
static_assert(WSAEWOULDBLOCK == 10035, "the Winsock code of a send that would block");
