// The Winsock calls on TCP sockets. Winsock sets the calling thread's last error itself.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/SocketCalls.h>
#include <socketlib/platform/os/windows/Backend.h>

#include <cstring>

namespace socketlib {
namespace platform {

namespace {

bool SetNonBlocking(SOCKET s)
{
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

SOCKET OpenStreamSocket()
{
    // Not inherited by child processes, as close-on-exec keeps it on other systems.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return INVALID_SOCKET;
    if (!SetNonBlocking(s)) {
        CloseSocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

void CloseSocket(SOCKET s)
{
    const int saved = WSAGetLastError();
    // Before the handle is released, so that its next owner does not find it stopped.
    ForgetStoppedReader(s);
    closesocket(s);
    WSASetLastError(saved);
}

void StopStreamSends(SOCKET s)
{
    // Wakes a send or wait blocked on the socket in another thread; the error of a
    // connection that has already ended changes nothing here.
    const int saved = WSAGetLastError();
    shutdown(s, SD_BOTH);
    WSASetLastError(saved);
}

bool SetReuseAddress(SOCKET s)
{
    // A datagram socket shares its port with the other members of its group, as the design
    // asks. A TCP server binds its port again while old connections linger without any
    // option here, and SO_REUSEADDR would let any other socket take the port from it: it
    // takes the port for itself instead.
    int type = 0;
    int len = sizeof type;
    if (getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0)
        return false;
    return SetIntOption(s, SOL_SOCKET, type == SOCK_DGRAM ? SO_REUSEADDR : SO_EXCLUSIVEADDRUSE, 1);
}

bool BindIPv4(SOCKET s, DWORD ipNet, WORD portHost)
{
    const sockaddr_in sa = IPv4SocketAddress(ipNet, portHost);
    return bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool ListenOn(SOCKET s, int backlog) { return listen(s, backlog) == 0; }

SOCKET AcceptConnection(SOCKET s, SOCKADDR_IN* peer)
{
    sockaddr_in sa;
    int len = sizeof sa;
    std::memset(&sa, 0, sizeof sa);
    const SOCKET fd = accept(s, reinterpret_cast<sockaddr*>(&sa), &len);
    if (fd == INVALID_SOCKET)
        return INVALID_SOCKET;
    if (!SetNonBlocking(fd)) {
        CloseSocket(fd);
        return INVALID_SOCKET;
    }
    if (peer)
        *peer = sa;
    return fd;
}

ConnectStart StartConnect(SOCKET s, const SOCKADDR* addr, int addrLen)
{
    if (connect(s, addr, addrLen) == 0)
        return ConnectStart::Connected;
    return WSAGetLastError() == WSAEWOULDBLOCK ? ConnectStart::InProgress : ConnectStart::Failed;
}

int PendingSocketError(SOCKET s)
{
    int value = 0;
    int len = sizeof value;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &len) != 0)
        return WSAGetLastError();
    return value;
}

int BytesWaiting(SOCKET s)
{
    u_long count = 0;
    return ioctlsocket(s, FIONREAD, &count) == 0 ? static_cast<int>(count) : 0;
}

// Winsock does not tell the length of the accept queue; its window notifications re-post
// FD_ACCEPT themselves after each accept while connections wait.
int ConnectionsWaiting(SOCKET) { return 0; }

int SendBytes(SOCKET s, const void* buf, int len, int flags)
{
    if (len < 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // SEND_MORE has no Winsock counterpart; Nagle's rule is what holds small sends back here.
    return send(s, static_cast<const char*>(buf), len, flags & (MSG_OOB | MSG_DONTROUTE));
}

long SendPieces(SOCKET s, const SendPiece* pieces, int count)
{
    if (count < 0 || count > SEND_PIECES_MAX) {
        WSASetLastError(WSAEINVAL);
        return -1L;
    }
    WSABUF buffers[SEND_PIECES_MAX];
    for (int i = 0; i < count; ++i)
        buffers[i] = WSABUF{static_cast<u_long>(pieces[i].len),
                            static_cast<char*>(const_cast<void*>(pieces[i].data))};
    DWORD sent = 0;
    if (WSASend(s, buffers, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0)
        return -1L;
    return static_cast<long>(sent);
}

int ReceiveBytes(SOCKET s, void* buf, int len, int flags)
{
    if (len < 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return recv(s, static_cast<char*>(buf), len, flags & (MSG_OOB | MSG_PEEK));
}

int WaitSocket(SOCKET s, bool forWrite, int timeoutMs)
{
    // A connection that failed shows in the exception set, not the write set.
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval limit;
    limit.tv_sec = timeoutMs / 1000;
    limit.tv_usec = (timeoutMs % 1000) * 1000;
    const int rc = select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed,
                          timeoutMs < 0 ? nullptr : &limit);
    if (rc > 0)
        return 1;
    if (rc == 0) {
        WSASetLastError(WSAETIMEDOUT);
        return 0;
    }
    return -1;
}

}  // namespace platform
}  // namespace socketlib
