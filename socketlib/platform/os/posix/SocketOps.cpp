// The system calls on TCP descriptors. Every failure lands in the calling thread's last
// error as a Winsock code.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/SocketCalls.h>
#include <socketlib/platform/os/TimeLeft.h>
#include <socketlib/platform/Winsock.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>

namespace socketlib {
namespace platform {

namespace {

template <typename T>
T FailWithErrno(T result)
{
    SetLastErrorFromErrno(errno);
    return result;
}

int SystemSendFlags(int flags)
{
    int system = MSG_NOSIGNAL;
    if (flags & MSG_OOB)
        system |= MSG_OOB;
    if (flags & MSG_DONTROUTE)
        system |= MSG_DONTROUTE;
    if (flags & SEND_MORE)
        system |= MSG_MORE;
    return system;
}

}  // namespace

SOCKET OpenStreamSocket()
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    return s < 0 ? FailWithErrno(INVALID_SOCKET) : s;
}

void CloseSocket(SOCKET s)
{
    // Linux releases the descriptor even when close is interrupted, so it is never retried.
    const int saved = errno;
    close(s);
    errno = saved;
}

void StopStreamSends(SOCKET s)
{
    // shutdown wakes every poll and send blocked on the socket in other threads; its error
    // (a connection that has already ended) changes nothing here.
    const int saved = errno;
    shutdown(s, SHUT_RDWR);
    errno = saved;
}

bool SetReuseAddress(SOCKET s) { return SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1); }

// Winsock's rule on Linux: a port that another socket holds is refused, a port held only by
// connections that a closed listener left behind (TIME_WAIT above all) is taken. A bind
// without SO_REUSEADDR takes a free port. When that finds the port in use, a bind with
// SO_REUSEADDR succeeds only if every holder has the option and none listens: our own
// listeners have it (ListenOn sets it before listening, so their connections inherit it)
// and are refused for listening, and our sockets that are bound but do not listen yet have
// it cleared again here, so a second socket cannot share their port. A socket of another
// program that set SO_REUSEADDR itself and does not listen may still share the port.
bool BindIPv4(SOCKET s, DWORD ipNet, WORD portHost)
{
    const sockaddr_in sa = IPv4SocketAddress(ipNet, portHost);
    const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
    if (bind(s, addr, sizeof sa) == 0)
        return true;
    if (errno != EADDRINUSE || portHost == 0)
        return FailWithErrno(false);
    if (!SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1))
        return false;
    const bool bound = bind(s, addr, sizeof sa) == 0;
    const int error = errno;
    SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 0);
    if (!bound) {
        SetLastErrorFromErrno(error);
        return false;
    }
    return true;
}

bool ListenOn(SOCKET s, int backlog)
{
    // Its connections inherit the option, so the port can be bound again while they linger.
    SetIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
    // The header's SOMAXCONN is only the kernel's default limit (net.core.somaxconn), which
    // an administrator may raise; the kernel cuts any larger request down to the limit.
    if (listen(s, backlog == SOMAXCONN ? INT_MAX : backlog) != 0)
        return FailWithErrno(false);
    return true;
}

SOCKET AcceptConnection(SOCKET s, SOCKADDR_IN* peer)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    std::memset(&sa, 0, sizeof sa);
    int fd;
    do {
        fd = accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return FailWithErrno(INVALID_SOCKET);
    if (peer)
        *peer = sa;
    return fd;
}

ConnectStart StartConnect(SOCKET s, const SOCKADDR* addr, int addrLen)
{
    if (connect(s, addr, static_cast<socklen_t>(addrLen)) == 0)
        return ConnectStart::Connected;
    // An interrupted connect goes on in the background, like one in progress.
    if (errno == EINPROGRESS || errno == EINTR)
        return ConnectStart::InProgress;
    return FailWithErrno(ConnectStart::Failed);
}

int PendingSocketError(SOCKET s)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &len) != 0)
        return WinsockErrorFromErrno(errno);
    return WinsockErrorFromErrno(value);
}

int BytesWaiting(SOCKET s)
{
    int count = 0;
    return ioctl(s, FIONREAD, &count) == 0 ? count : 0;
}

int ConnectionsWaiting(SOCKET s)
{
    // For a listening socket the system reports the length of its accept queue here.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_LISTEN)
        return 0;
    return static_cast<int>(info.tcpi_unacked);
}

int SendBytes(SOCKET s, const void* buf, int len, int flags)
{
    if (len < 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const int systemFlags = SystemSendFlags(flags);
    ssize_t n;
    do {
        n = send(s, buf, static_cast<size_t>(len), systemFlags);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? FailWithErrno(SOCKET_ERROR) : static_cast<int>(n);
}

long SendPieces(SOCKET s, const SendPiece* pieces, int count)
{
    if (count < 0 || count > SEND_PIECES_MAX) {
        WSASetLastError(WSAEINVAL);
        return -1L;
    }
    iovec vector[SEND_PIECES_MAX];
    for (int i = 0; i < count; ++i)
        vector[i] = iovec{const_cast<void*>(pieces[i].data), pieces[i].len};
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = vector;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        n = sendmsg(s, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? FailWithErrno(-1L) : static_cast<long>(n);
}

int ReceiveBytes(SOCKET s, void* buf, int len, int flags)
{
    if (len < 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const int systemFlags = flags & (MSG_OOB | MSG_PEEK);
    ssize_t n;
    do {
        n = recv(s, buf, static_cast<size_t>(len), systemFlags);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? FailWithErrno(SOCKET_ERROR) : static_cast<int>(n);
}

int WaitSocket(SOCKET s, bool forWrite, int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd entry;
    entry.fd = s;
    entry.events = forWrite ? POLLOUT : POLLIN;
    int waitMs = timeoutMs;
    for (;;) {
        entry.revents = 0;
        const int rc = poll(&entry, 1, waitMs);
        if (rc > 0) {
            if (entry.revents & POLLNVAL) {
                WSASetLastError(WSAENOTSOCK);
                return -1;
            }
            return 1;
        }
        if (rc == 0) {
            WSASetLastError(WSAETIMEDOUT);
            return 0;
        }
        if (errno != EINTR)
            return FailWithErrno(-1);
        if (timeoutMs >= 0)
            waitMs = MillisecondsUntil(deadline);
    }
}

}  // namespace platform
}  // namespace socketlib

extern "C" int closesocket(SOCKET s)
{
    // Linux releases the descriptor even when close is interrupted, so that is no failure.
    if (close(s) == 0 || errno == EINTR)
        return 0;
    socketlib::platform::SetLastErrorFromErrno(errno);
    return SOCKET_ERROR;
}
