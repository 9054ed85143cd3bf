#pragma once

/// @file
/// The Windows vocabulary that the endpoint classes are written in. On Windows the system
/// headers define all of it; elsewhere we define the same names with the same widths, so
/// host code written against the Windows names compiles unchanged and nothing clashes.

#include <socketlib/platform/BaseTypes.h>
#include <socketlib/platform/Export.h>

#include <cstddef>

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

/// Text the interface takes: 8-bit, zero-terminated.
typedef const char* LPCTSTR;
/// A handle of a Win32 object (a thread, an event).
typedef void* HANDLE;

/// A socket is a descriptor here; INVALID_SOCKET marks "none".
typedef int SOCKET;
/// A socket address of any family.
typedef struct sockaddr SOCKADDR;
/// An IPv4 socket address.
typedef struct sockaddr_in SOCKADDR_IN;

/// No socket.
constexpr SOCKET INVALID_SOCKET = -1;
/// The result of a socket call that failed; WSAGetLastError tells why.
constexpr int SOCKET_ERROR = -1;

/// The overlapped operation has started; its result comes later.
constexpr int WSA_IO_PENDING = 997;

/// @name Notification mask bits of Create, as Winsock numbers them
///@{
constexpr long FD_READ = 0x01;     ///< OnReceive
constexpr long FD_WRITE = 0x02;    ///< OnSend
constexpr long FD_OOB = 0x04;      ///< OnOutOfBandData
constexpr long FD_ACCEPT = 0x08;   ///< OnAccept
constexpr long FD_CONNECT = 0x10;  ///< OnConnect
constexpr long FD_CLOSE = 0x20;    ///< OnClose
///@}

/// The calling thread's last socket or system error, as a Winsock/Win32 code. The two share
/// one per-thread value, as they do on Windows.
extern "C" SOCKETLIB_API int WSAGetLastError();
/// Sets the calling thread's last error, which WSAGetLastError and GetLastError read.
extern "C" SOCKETLIB_API void WSASetLastError(int iError);
/// The calling thread's last error: the same value as WSAGetLastError.
extern "C" SOCKETLIB_API DWORD GetLastError();
#endif

namespace socketlib {
/// One piece of a gather send: len bytes at data.
struct SendPiece {
    const void* data;  ///< the first byte
    std::size_t len;   ///< how many bytes
};
}  // namespace socketlib
