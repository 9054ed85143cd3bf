#pragma once

// The platform contract: every primitive that a backend (posix/, windows/) must provide.
// Internal to the library: not installed, and no public header includes it.
// Nothing outside platform/ calls the operating system; everything above it is written
// against this header and the stand-in classes of platform/. Every primitive that can
// fail sets the calling thread's last error (WSAGetLastError) to a Winsock code.
//
// Everything above os/ is portable: the stand-in classes at the top of platform/ and the
// loop's registrations and re-enabling rules (loop/), which use only this contract. The
// files directly in os/ are its portable part: SocketCalls.cpp, the primitives that are the
// same BSD socket calls on every system, the socket layer's count and the resolver. A
// backend's folder (os/posix/, os/windows/) implements the rest of the contract and
// nothing else.
//
// Sections are added by subsystem; each entry says whether it blocks and which thread may
// call it.

#include <socketlib/platform/os/Poller.h>
#include <socketlib/platform/Types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace socketlib {
namespace platform {

// ---- Socket layer start-up ------------------------------------------------------------
// What the library's start-up asks of the system. Called once at load, on the loading
// thread. A test seam (TestSeams.h) makes either step fail, so the failure paths can be
// driven.

// The framework's socket support (AfxSocketInit). True on success.
SOCKETLIB_API bool InitSocketSupport();
// The socket layer at the requested version (WSAStartup): 0 on success.
SOCKETLIB_API int StartSocketLayer(WORD wVersionRequested);
// Releases the socket layer (WSACleanup). Safe to call when start-up failed. Start and stop
// are counted like WSAStartup and WSACleanup: the layer stays up until every start has been
// matched by a stop. Any thread.
SOCKETLIB_API void StopSocketLayer();
// True between a successful StartSocketLayer and StopSocketLayer; sockets refuse to be
// made otherwise (WSANOTINITIALISED).
SOCKETLIB_API bool SocketLayerStarted();

// Below the portable count of SocketLayer.cpp, each backend's own start and stop of the
// system's sockets: 0 on success or a Winsock code. Called under the count's lock.
int SystemStartSocketLayer(WORD wVersionRequested);
void SystemStopSocketLayer();

// Shows a message to the user: on Windows a message box, which waits for the user's OK;
// elsewhere a line of UTF-8 on standard error, which does not wait.
void ShowMessage(const char* utf8Text);

// Tells the library's entry point how its start-up went. Called once, from static
// initialisation at load. On Windows a failure makes the load of the DLL fail; elsewhere
// the library stays loaded with its socket layer stopped, so every endpoint refuses to open.
void SetLibraryStartupResult(bool succeeded);

// ---- Addresses -------------------------------------------------------------------------

// The host's name (gethostname with a 256-byte buffer). False on failure.
SOCKETLIB_API bool GetHostName(std::string& name);
// The first IPv4 address that the host-name look-up gives for `name`, network byte order,
// in the resolver's own order (gethostbyname's: the hosts file's order, then DNS's), never
// re-sorted as getaddrinfo does. False when there is none. Thread safe (the reentrant form
// of the look-up). Blocks on the resolver.
SOCKETLIB_API bool ResolveFirstIPv4(const std::string& name, DWORD& ipNet);
// The backend's own host-name look-up behind ResolveFirstIPv4, for a name that is not
// empty: every IPv4 address of `name` in the resolver's order. False, with the last error
// set, when the name is not known.
bool SystemLookUpIPv4(const std::string& name, std::vector<DWORD>& addresses);

// inet_ntoa / inet_addr: dotted text from and to network byte order. TextToIPv4 gives
// INADDR_NONE (0xFFFFFFFF) for text that is not an address, the empty text included.
SOCKETLIB_API std::string IPv4ToText(DWORD ipNet);
SOCKETLIB_API DWORD TextToIPv4(const char* text);

// ---- Errors ----------------------------------------------------------------------------

// After a BSD socket call of the system has failed: sets the calling thread's last error
// from the system's report of the failure (errno here; Winsock has set it already).
void SetLastErrorFromSystem();

// Winsock keeps the last error itself on Windows; the other backends translate theirs.
#if !defined(_WIN32)
// The Winsock code for a system error number (EAGAIN -> WSAEWOULDBLOCK, ECONNREFUSED ->
// WSAECONNREFUSED, ...); 0 for 0, WSAEINVAL for a number that has no closer code. Pure.
SOCKETLIB_API int WinsockErrorFromErrno(int errnoValue);
// Sets the calling thread's last error from a system error number.
void SetLastErrorFromErrno(int errnoValue);
#endif

// ---- Sockets ---------------------------------------------------------------------------
// Thin calls on IPv4 TCP descriptors. The descriptors are non-blocking, so nothing here
// blocks unless it says so. Each call is safe from any thread on a descriptor that stays
// open meanwhile; on failure it sets the calling thread's last error and the descriptor
// stays as it was. An interrupted call (EINTR) is retried. No send ever raises SIGPIPE.

// Flags of SendBytes and ReceiveBytes: the Winsock values, which are the system's here.
// SEND_MORE: more bytes of the same message follow at once, so the system may hold these
// back briefly to send both in one segment.
constexpr int SEND_MORE = 0x10000;

// A new non-blocking, close-on-exec TCP socket, or INVALID_SOCKET.
SOCKET OpenStreamSocket();
// Releases the descriptor. Leaves the last error untouched.
SOCKETLIB_API void CloseSocket(SOCKET s);
// SO_REUSEADDR, so that multicast sockets share their port.
bool SetReuseAddress(SOCKET s);
// TCP_NODELAY: small writes leave at once.
bool SetNoDelay(SOCKET s);
// Binds as Winsock does: fails with WSAEADDRINUSE while another socket holds the port (bound
// or listening), but takes a port held only by the connections of a listener that has
// closed (TIME_WAIT), so a server that restarts gets its port back at once.
bool BindIPv4(SOCKET s, DWORD ipNet, WORD portHost);
// Listens; the connections accepted leave the port free for a later BindIPv4 once this
// socket is closed. A backlog of SOMAXCONN is the system's largest, as Winsock has it.
bool ListenOn(SOCKET s, int backlog);
// True when s is a listening socket.
bool IsListening(SOCKET s);
// One accept: the new descriptor (non-blocking, close-on-exec) or INVALID_SOCKET
// (WSAEWOULDBLOCK when none is pending). Fills *peer when it is not null.
SOCKET AcceptConnection(SOCKET s, SOCKADDR_IN* peer);

enum class ConnectStart { Connected, InProgress, Failed };
// Starts connecting s. InProgress: the result comes later, when s becomes writable
// (WaitSocket), and is read with PendingSocketError.
ConnectStart StartConnect(SOCKET s, const SOCKADDR* addr, int addrLen);
// The pending error of s (SO_ERROR) as a Winsock code, 0 when there is none; reading it
// clears it.
int PendingSocketError(SOCKET s);
// Bytes waiting to be read (FIONREAD); 0 on failure.
int BytesWaiting(SOCKET s);
// Connections waiting to be accepted on the listening socket s; 0 when the system does not
// tell, or on failure.
int ConnectionsWaiting(SOCKET s);

// One send call: the count taken or SOCKET_ERROR (WSAEWOULDBLOCK when the buffer is full).
// flags: MSG_OOB, MSG_DONTROUTE, SEND_MORE.
int SendBytes(SOCKET s, const void* buf, int len, int flags);
// One gather send of two pieces (either may be empty): the count taken or SOCKET_ERROR.
long SendPair(SOCKET s, const void* first, std::size_t firstLen, const void* second,
              std::size_t secondLen);
// One gather send of count pieces (at most SEND_PIECES_MAX; empty ones allowed): the count
// taken from all of them together, or SOCKET_ERROR.
constexpr int SEND_PIECES_MAX = 64;
long SendPieces(SOCKET s, const SendPiece* pieces, int count);
// Ends both directions of a connected stream socket without releasing the descriptor, so
// that a send or a wait on it in another thread returns at once (with an error) and every
// later send fails.
void StopStreamSends(SOCKET s);
// Ends one direction of a connected stream socket, or both: how is 0 (receiving), 1
// (sending) or 2 (both), as Winsock's SD_ values and POSIX's SHUT_ values are.
bool ShutdownStream(SOCKET s, int how);
// One receive call: the count read, 0 when the peer has closed, or SOCKET_ERROR.
// flags: MSG_OOB, MSG_PEEK.
int ReceiveBytes(SOCKET s, void* buf, int len, int flags);

// Blocks until s is writable (forWrite) or readable, or timeoutMs have passed (-1: no
// limit). A hang-up or error counts as ready, since the next call on s will not block.
// 1 ready, 0 timed out (WSAETIMEDOUT), -1 failed. Signals do not cut the wait short.
int WaitSocket(SOCKET s, bool forWrite, int timeoutMs);

// The local or peer address of s, as dotted text and port. False on failure.
// Exported for the tools, which read back the port that the system gave an endpoint.
SOCKETLIB_API bool LocalAddress(SOCKET s, std::string& address, UINT& port);
bool PeerAddress(SOCKET s, std::string& address, UINT& port);

// ---- Poller ----------------------------------------------------------------------------
// The poller's interface and its contract are in Poller.h.

// The backend's poller for a new loop; it opens on first use. `turn` is how the poller turns
// its loop for a host's own message pump (Poller.h). Does not block.
std::unique_ptr<Poller> MakePoller(const LoopTurn& turn);

// ---- The thread's slot -----------------------------------------------------------------
// One pointer for each thread, which the layer above fills (with the thread's loop) and the
// backend empties when the thread ends, whoever made the thread: it then calls
// destroy(value). Calling thread only.

// The calling thread's value, null until SetThreadSlot.
void* ThreadSlot();
// Sets the calling thread's value and the function that destroys it; the value that the slot
// held before, if any, is destroyed once the new one is in place.
void SetThreadSlot(void* value, void (*destroy)(void* value));

// ---- Time ------------------------------------------------------------------------------

// Blocks the calling thread for `milliseconds` (Win32 Sleep).
SOCKETLIB_API void SleepMs(DWORD milliseconds);

}  // namespace platform
}  // namespace socketlib

// ---- Multicast datagram sockets --------------------------------------------------------
// What the multicast endpoints ask of the system, made to behave as multicast does on
// Windows: endpoints of one host share a port; each socket receives only the groups that it
// joined itself, on the interface that it named; a datagram longer than the read is an
// error, never cut silently. The descriptors are blocking. Each call is safe from any thread
// on a descriptor that stays open meanwhile; on failure it sets the calling thread's last
// error. Release a descriptor with CloseSocket.

namespace socketlib {
namespace platform {

// A new blocking, close-on-exec UDP socket that may share its port with other sockets
// (SO_REUSEADDR) and receives no group that it has not joined itself, or INVALID_SOCKET.
SOCKETLIB_API SOCKET OpenMulticastSocket();
// Binds s to portHost so that the group's datagrams reach it, and makes interfaceIP the
// interface that s sends by. interfaceIP 0 binds the any address and leaves the interface
// to the routing table. Otherwise s is bound to the group's address, because a socket bound
// to a unicast address receives no multicast here; an interfaceIP that is not an address of
// this host fails (WSAEADDRNOTAVAIL), as binding to it would.
SOCKETLIB_API bool BindMulticast(SOCKET s, WORD portHost, DWORD groupIP, DWORD interfaceIP);
// Raises the send (forSend) or receive buffer of s to at least nBytes; a buffer that is
// already as large is left as it is.
SOCKETLIB_API bool RaiseSocketBuffer(SOCKET s, bool forSend, int nBytes);
// Multicast time-to-live and loopback of the datagrams that s sends.
SOCKETLIB_API bool SetMulticastTtl(SOCKET s, int ttl);
SOCKETLIB_API bool SetMulticastLoop(SOCKET s, bool on);
// Joins the group on the interface with address interfaceIP (0: the one that the routing
// table gives for the group).
SOCKETLIB_API bool JoinMulticastGroup(SOCKET s, DWORD groupIP, DWORD interfaceIP);
// One datagram of len bytes to `to`: the count sent, or SOCKET_ERROR. flags: MSG_DONTROUTE.
// Blocks while the send buffer is full.
SOCKETLIB_API int SendDatagram(SOCKET s, const void* buf, int len, int flags,
                               const SOCKADDR_IN& to);
// Blocks until a datagram arrives and reads it into buf, its sender into *from (when not
// null): the datagram's length, or SOCKET_ERROR. A datagram longer than len fails with
// WSAEMSGSIZE (buf holds its first len bytes; the rest is lost). Once StopDatagramReader
// has run, a call that finds no datagram waiting fails at once with WSAESHUTDOWN.
// *kernelDrops (when not null) becomes, whenever the system reports it with a datagram
// read, how many datagrams it had dropped on s since s was opened because the receive
// buffer was full (a running count, modulo 2^32); otherwise it is left as it is.
SOCKETLIB_API int ReceiveDatagram(SOCKET s, void* buf, int len, SOCKADDR_IN* from,
                                  DWORD* kernelDrops = nullptr);
// Wakes a ReceiveDatagram blocked on s, and makes every later one fail, without releasing
// the descriptor, so that it cannot be reused under the reader. Does not block. Any thread.
SOCKETLIB_API void StopDatagramReader(SOCKET s);

}  // namespace platform
}  // namespace socketlib
