#pragma once

// The Windows vocabulary that the endpoint classes are written in. On Windows the system
// headers define all of it; elsewhere we define the same names with the same widths, so
// host code written against the Windows names compiles unchanged and nothing clashes.

#include <socketlib/platform/Export.h>

#include <cstdint>

#if defined(_WIN32)
// The interface takes 8-bit text (LPCTSTR is const char*), as the design's hosts are built.
#  if defined(UNICODE) || defined(_UNICODE)
#    error "SocketLib's interface takes 8-bit text: build its hosts without UNICODE"
#  endif
#  include <winsock2.h>
#  include <windows.h>
#else
#  include <netinet/in.h>
#  include <sys/socket.h>

typedef int BOOL;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef unsigned int UINT;
typedef std::uint64_t ULONGLONG;
typedef const char* LPCTSTR;
typedef void* HANDLE;

// A socket is a descriptor here; INVALID_SOCKET marks "none".
typedef int SOCKET;
typedef struct sockaddr SOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;

#  ifndef TRUE
#    define TRUE 1
#  endif
#  ifndef FALSE
#    define FALSE 0
#  endif

constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Winsock error codes reported by WSAGetLastError / GetLastError.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;
constexpr int WSA_IO_PENDING = 997;
constexpr int ERROR_NOT_ENOUGH_MEMORY = 8;

// Notification mask bits of Create, as Winsock numbers them.
constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_OOB = 0x04;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

// The calling thread's last socket or system error, as a Winsock/Win32 code. The two share
// one per-thread value, as they do on Windows.
extern "C" SOCKETLIB_API int WSAGetLastError();
extern "C" SOCKETLIB_API void WSASetLastError(int iError);
extern "C" SOCKETLIB_API DWORD GetLastError();
#endif
