#pragma once

// The Winsock functions that hosts call besides the endpoints: address text and byte order
// (inet_addr, inet_ntoa, htons, ntohs, htonl, ntohl), the host's name and its addresses
// (gethostname, gethostbyname), and the plain socket calls with closesocket. On Windows the
// system's winsock2.h declares them; elsewhere the system's own declarations serve, since
// they have the same names and meaning, and the Winsock names that differ are added here.

#include <socketlib/platform/Types.h>

#if !defined(_WIN32)

#  include <arpa/inet.h>
#  include <netdb.h>
#  include <unistd.h>

typedef struct hostent HOSTENT;
typedef struct hostent* PHOSTENT;
typedef struct hostent* LPHOSTENT;
typedef struct in_addr IN_ADDR;
typedef struct sockaddr_in* LPSOCKADDR_IN;
typedef struct sockaddr* LPSOCKADDR;

// Releases a socket: 0, or SOCKET_ERROR with the last error set (WSAENOTSOCK for a handle
// that is not an open socket).
extern "C" SOCKETLIB_API int closesocket(SOCKET s);

#endif  // !_WIN32
