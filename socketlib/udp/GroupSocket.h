#pragma once

// What both multicast endpoints do to open their socket. Internal to the library.

#include <socketlib/platform/Types.h>
#include <socketlib/platform/Win32.h>

#include <condition_variable>
#include <mutex>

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
// Ends an endpoint's receive thread once its stop flag is set: the read in progress fails at
// once, so the thread sees the flag however silent the group, and this returns when the
// thread has ended and its handle is closed. The descriptor stays open, so its number cannot
// be reused under the read. On the receive thread itself (Close from a hook) it only stops
// the read and leaves the handle for a later Close.
void EndReceiveThread(SOCKET s, HANDLE& hThread, bool bOnReceiveThread);
// Closes the endpoint's socket once no send uses it (nSending, guarded by lock, drops to 0
// with sendDone notified); sends still under way fail at once on the stopped socket.
void CloseSocketAfterSends(SOCKET& s, std::mutex& lock, std::condition_variable& sendDone,
                           const int& nSending);

// In a debug build, aborts with a message naming the rule when an endpoint opened as a host
// class (bHostClass) is destroyed while its receive thread still runs: the host's destructor
// did not call Close, and the thread may call a hook of a half-destroyed object. Does
// nothing in a release build.
void RequireClosedByHostClass(const char* pszClass, bool bHostClass, HANDLE hRecvThread);

}  // namespace socketlib
