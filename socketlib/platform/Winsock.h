#pragma once

/// @file
/// The Winsock functions that hosts call besides the endpoints: address text and byte order
/// (inet_addr, inet_ntoa, htons, ntohs, htonl, ntohl), the host's name and its addresses
/// (gethostname, gethostbyname), and the plain socket calls with closesocket. On Windows the
/// system's winsock2.h declares them; elsewhere the system's own declarations serve, since
/// they have the same names and meaning, and the Winsock names that differ are added here.

#include <socketlib/platform/Types.h>

#if !defined(_WIN32)

#  include <arpa/inet.h>
#  include <netdb.h>
#  include <unistd.h>

typedef struct hostent HOSTENT;             ///< A host's name and addresses (gethostbyname).
typedef struct hostent* PHOSTENT;           ///< A pointer to a HOSTENT.
typedef struct hostent* LPHOSTENT;          ///< A pointer to a HOSTENT.
typedef struct in_addr IN_ADDR;             ///< An IPv4 address, network byte order.
typedef struct sockaddr_in* LPSOCKADDR_IN;  ///< A pointer to an IPv4 socket address.
typedef struct sockaddr* LPSOCKADDR;        ///< A pointer to a socket address.

/// Releases a socket: 0, or SOCKET_ERROR with the last error set (WSAENOTSOCK for a handle
/// that is not an open socket).
extern "C" SOCKETLIB_API int closesocket(SOCKET s);

#endif  // !_WIN32
