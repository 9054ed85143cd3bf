#pragma once

/// @file
/// The integer words of the Windows vocabulary and the Winsock error codes: all that code
/// working on bytes needs of it, with no socket header behind it. On Windows they are the
/// system's own (minwindef.h, winerror.h, which winsock2.h and windows.h include as well), so
/// a host that mixes them with the system's headers, in any order, sees one definition of
/// each. Elsewhere we define the same names with the same widths.

#if defined(_WIN32)
#  include <minwindef.h>
#  include <winerror.h>
#else
#  include <cstdint>

typedef int BOOL;                 ///< A truth value: 0 false, anything else true.
typedef std::uint8_t BYTE;        ///< 8 bits, unsigned.
typedef std::uint16_t WORD;       ///< 16 bits, unsigned.
typedef std::uint32_t DWORD;      ///< 32 bits, unsigned.
typedef unsigned int UINT;        ///< The unsigned int of ports and counts.
typedef std::uint64_t ULONGLONG;  ///< 64 bits, unsigned.

#  ifndef TRUE
/// BOOL true.
#    define TRUE 1
#  endif
#  ifndef FALSE
/// BOOL false.
#    define FALSE 0
#  endif

/// @name Winsock error codes reported by WSAGetLastError / GetLastError
///@{
constexpr int WSAEINTR = 10004;  ///< A blocking call was interrupted.
constexpr int WSAEBADF = 10009;  ///< A bad handle.
/// Permission denied (a privileged port, or a broadcast or multicast send the system refused).
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;  ///< An address or buffer argument is not valid.
/// An argument is not valid, or the call does not fit the socket's state; also any system error
/// without a Winsock name.
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;  ///< No descriptor left, in the process or the system.
/// The call would block: nothing to read, no room to send, a connection still being made.
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;  ///< A blocking call is under way.
constexpr int WSAEALREADY = 10037;     ///< A non-blocking connect is already under way.
/// Not an open socket: the endpoint has no socket, or it was closed.
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;  ///< A send needs a destination address.
/// A datagram is longer than the buffer or the protocol's limit.
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;       ///< The protocol does not fit the socket type.
constexpr int WSAENOPROTOOPT = 10042;      ///< An unknown socket option or level.
constexpr int WSAEPROTONOSUPPORT = 10043;  ///< The protocol is not supported.
constexpr int WSAESOCKTNOSUPPORT = 10044;  ///< The socket type is not supported.
constexpr int WSAEOPNOTSUPP = 10045;       ///< The operation is not supported on this socket.
constexpr int WSAEAFNOSUPPORT = 10047;     ///< The address family is not supported.
constexpr int WSAEADDRINUSE = 10048;       ///< The port is taken by another socket.
/// The address is not one of this machine's, or not valid here.
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;      ///< The network is down.
constexpr int WSAENETUNREACH = 10051;   ///< No route to the network.
constexpr int WSAENETRESET = 10052;     ///< The connection broke while an operation was under way.
constexpr int WSAECONNABORTED = 10053;  ///< The connection was aborted on this machine.
/// The peer reset the connection (a send to a closed peer as well).
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;       ///< No buffer space or memory left.
constexpr int WSAEISCONN = 10056;       ///< The socket is connected already.
constexpr int WSAENOTCONN = 10057;      ///< The socket is not connected.
constexpr int WSAESHUTDOWN = 10058;     ///< The socket has been shut down for that direction.
constexpr int WSAETIMEDOUT = 10060;     ///< The connection timed out.
constexpr int WSAECONNREFUSED = 10061;  ///< Nothing listens at the address and port.
constexpr int WSAEHOSTDOWN = 10064;     ///< The host is down.
constexpr int WSAEHOSTUNREACH = 10065;  ///< No route to the host.
/// The socket layer's version is not supported (start-up).
constexpr int WSAVERNOTSUPPORTED = 10092;
/// The socket layer is not started: the library's start-up failed.
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;  ///< No such host name.
constexpr int WSATRY_AGAIN = 11002;    ///< The host name could not be resolved for now; try again.
constexpr int WSANO_RECOVERY = 11003;  ///< The name server failed for good.
constexpr int WSANO_DATA = 11004;      ///< The host name has no IPv4 address.
/// Out of memory.
constexpr int ERROR_NOT_ENOUGH_MEMORY = 8;
///@}
#endif

// The wire records are laid out in these widths.
static_assert(sizeof(BYTE) == 1 && sizeof(WORD) == 2 && sizeof(DWORD) == 4,
              "BYTE, WORD and DWORD are 8, 16 and 32 bits");
static_assert(sizeof(ULONGLONG) == 8, "ULONGLONG is 64 bits");
