// The system calls on multicast datagram sockets. Every failure lands in the calling
// thread's last error as a Winsock code.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/SocketCalls.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace socketlib {
namespace platform {

namespace {

bool Fail()
{
    SetLastErrorFromErrno(errno);
    return false;
}

}  // namespace

SOCKET OpenMulticastSocket()
{
    if (!SocketLayerStarted()) {
        WSASetLastError(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0) {
        Fail();
        return INVALID_SOCKET;
    }
    // Linux hands a socket every group that any socket of the host joined on its port;
    // Windows only those that it joined itself.
    if (!SetIntOption(s, IPPROTO_IP, IP_MULTICAST_ALL, 0)) {
        CloseSocket(s);
        return INVALID_SOCKET;
    }
    // Each datagram read then carries the socket's count of datagrams dropped for want of
    // room. Without it the socket still works; its drops go uncounted.
    SetIntOption(s, SOL_SOCKET, SO_RXQ_OVFL, 1);
    return s;
}

bool BindMulticast(SOCKET s, WORD portHost, DWORD groupIP, DWORD interfaceIP)
{
    if (interfaceIP != 0) {
        in_addr addr;
        addr.s_addr = interfaceIP;
        if (!SetOption(s, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr))
            return false;
    }
    const sockaddr_in sa = IPv4SocketAddress(interfaceIP == 0 ? INADDR_ANY : groupIP, portHost);
    return bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 || Fail();
}

int SendDatagram(SOCKET s, const void* buf, int len, int flags, const SOCKADDR_IN& to)
{
    const int systemFlags = MSG_NOSIGNAL | (flags & MSG_DONTROUTE);
    ssize_t sent;
    do
        sent = sendto(s, buf, static_cast<size_t>(len), systemFlags,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        Fail();
        return SOCKET_ERROR;
    }
    return static_cast<int>(sent);
}

int ReceiveDatagram(SOCKET s, void* buf, int len, SOCKADDR_IN* from, DWORD* kernelDrops)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    iovec iov{buf, static_cast<size_t>(len)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint32_t))];
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    // MSG_TRUNC makes the call report the datagram's whole length, so that a longer one is
    // seen as the error that it is on Windows.
    do
        got = recvmsg(s, &msg, MSG_TRUNC);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        Fail();
        return SOCKET_ERROR;
    }
    if (from)
        *from = sa;
    // The system attaches the count only once it is above 0 (and not to the end that
    // StopDatagramReader makes), so a datagram without it leaves *kernelDrops alone.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); kernelDrops && c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            std::uint32_t drops;
            std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
            *kernelDrops = drops;
        }
    }
    if (got > len) {
        WSASetLastError(WSAEMSGSIZE);
        return SOCKET_ERROR;
    }
    if (got == 0) {
        // An empty datagram, or the end that StopDatagramReader made.
        pollfd pfd{s, POLLRDHUP, 0};
        if (poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP))) {
            WSASetLastError(WSAESHUTDOWN);
            return SOCKET_ERROR;
        }
    }
    return static_cast<int>(got);
}

void StopDatagramReader(SOCKET s)
{
    // On a datagram socket shutdown reports ENOTCONN, but it still ends the reading side and
    // wakes the reader, which is all that is asked of it here.
    const int saved = errno;
    shutdown(s, SHUT_RDWR);
    errno = saved;
}

}  // namespace platform
}  // namespace socketlib
