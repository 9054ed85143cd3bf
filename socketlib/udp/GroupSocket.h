#pragma once

// What both multicast endpoints do to open their socket. Internal to the library.

#include <socketlib/platform/Types.h>
#include <socketlib/platform/Win32.h>

namespace socketlib {

// The socket buffer size below which neither direction is left.
constexpr int GROUP_SOCKET_BUFFER = 65536;
// Multicast time-to-live of every datagram sent.
constexpr int GROUP_TTL = 3;

// True for the three modes of Init.
bool IsGroupMode(int nMode);
// The group's address: AF_INET, nPort (host order; its low 16 bits) and dwGroupIP.
SOCKADDR_IN GroupAddress(UINT nPort, DWORD dwGroupIP);
// A socket bound to the group's port, with address reuse, socket buffers of at least
// GROUP_SOCKET_BUFFER for the directions of the mode, time-to-live GROUP_TTL and loopback
// on, dwLocalIP (0: the system's choice) as the interface it sends by and, in a receiving
// mode, joined to the group on that interface. INVALID_SOCKET when the socket, its binding
// or the join fails; nothing is left open then.
SOCKET OpenGroupSocket(const SOCKADDR_IN& group, int nMode, DWORD dwLocalIP);
// Starts an endpoint's receive thread: created suspended, its handle stored in hThread and
// its identifier in dwThreadID, and only then resumed, so the thread never runs before its
// handle is known. False (hThread null) when no thread could be made.
bool StartReceiveThread(HANDLE& hThread, DWORD& dwThreadID, LPTHREAD_START_ROUTINE pProc,
                        void* pEndpoint);

}  // namespace socketlib
