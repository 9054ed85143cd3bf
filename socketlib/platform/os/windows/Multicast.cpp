// The Winsock calls on multicast datagram sockets.
//
// The socket is made with the design's flags, so it can take overlapped operations, and every
// read is one: a blocking read cannot be woken on Windows without closing the socket, and a
// closed socket's handle may be reused at once, under the reader. An overlapped read can be
// cancelled instead (CancelIoEx), which leaves the handle open until its owner closes it.
//
// Membership is taken with IP_ADD_MEMBERSHIP. WSAJoinLeaf, which the design calls, joins in
// the same way on Windows, but Wine has it only as a stub.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/SocketCalls.h>
#include <socketlib/platform/os/windows/Backend.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace socketlib {
namespace platform {

namespace {

// Sockets whose reader has been stopped; a handle leaves the list when it is closed, before
// it can be reused. Rarely more than a few entries.
std::mutex g_stoppedMutex;
std::vector<SOCKET> g_stopped;

bool IsStopped(SOCKET s)
{
    std::lock_guard<std::mutex> lock(g_stoppedMutex);
    return std::find(g_stopped.begin(), g_stopped.end(), s) != g_stopped.end();
}

// True when ipNet is an address of this host: a socket can be bound to it.
bool IsLocalAddress(DWORD ipNet)
{
    const SOCKET probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET)
        return false;
    const sockaddr_in sa = IPv4SocketAddress(ipNet, 0);
    const bool local = bind(probe, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    CloseSocket(probe);
    return local;
}

// The calling thread's event for the completion of its overlapped reads, made on first use
// and released as the thread ends (a Win32 thread-local slot, for the reason given in
// ThreadSlot.cpp).
const DWORD g_readEventSlot = TlsAlloc();

WSAEVENT ThreadReadEvent()
{
    if (g_readEventSlot == TLS_OUT_OF_INDEXES)
        return WSA_INVALID_EVENT;
    WSAEVENT event = static_cast<WSAEVENT>(TlsGetValue(g_readEventSlot));
    if (!event) {
        event = WSACreateEvent();
        if (event != WSA_INVALID_EVENT)
            TlsSetValue(g_readEventSlot, event);
    }
    return event;
}

}  // namespace

void EndThreadReadEvent()
{
    if (g_readEventSlot == TLS_OUT_OF_INDEXES)
        return;
    if (WSAEVENT event = static_cast<WSAEVENT>(TlsGetValue(g_readEventSlot))) {
        WSACloseEvent(event);
        TlsSetValue(g_readEventSlot, nullptr);
    }
}

void ForgetStoppedReader(SOCKET s)
{
    std::lock_guard<std::mutex> lock(g_stoppedMutex);
    g_stopped.erase(std::remove(g_stopped.begin(), g_stopped.end(), s), g_stopped.end());
}

SOCKET OpenMulticastSocket()
{
    if (!SocketLayerStarted()) {
        WSASetLastError(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    return WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_MULTIPOINT_C_LEAF |
                          WSA_FLAG_MULTIPOINT_D_LEAF);
}

bool BindMulticast(SOCKET s, WORD portHost, DWORD /*groupIP*/, DWORD interfaceIP)
{
    // Windows takes the any address or an interface's own, never the group's. The any address
    // is taken in both cases, as Wine delivers no multicast to a socket bound to a unicast
    // address; the interface is then fixed by IP_MULTICAST_IF and by the membership.
    if (interfaceIP != 0) {
        if (!IsLocalAddress(interfaceIP)) {
            WSASetLastError(WSAEADDRNOTAVAIL);
            return false;
        }
        // Only an address that is not this host's own is refused here.
        in_addr addr;
        addr.s_addr = interfaceIP;
        if (!SetOption(s, IPPROTO_IP, IP_MULTICAST_IF, &addr, sizeof addr)) {
            WSASetLastError(WSAEADDRNOTAVAIL);
            return false;
        }
    }
    const sockaddr_in sa = IPv4SocketAddress(INADDR_ANY, portHost);
    return bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

int SendDatagram(SOCKET s, const void* buf, int len, int flags, const SOCKADDR_IN& to)
{
    return sendto(s, static_cast<const char*>(buf), len, flags & MSG_DONTROUTE,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// Winsock reports no count of the datagrams that it dropped, so *kernelDrops stays as it is.
int ReceiveDatagram(SOCKET s, void* buf, int len, SOCKADDR_IN* from, DWORD* /*kernelDrops*/)
{
    const WSAEVENT event = ThreadReadEvent();
    if (event == WSA_INVALID_EVENT)
        return SOCKET_ERROR;
    if (IsStopped(s)) {
        WSASetLastError(WSAESHUTDOWN);
        return SOCKET_ERROR;
    }
    WSABUF piece{static_cast<u_long>(len), static_cast<char*>(buf)};
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    int saLen = sizeof sa;
    DWORD got = 0;
    DWORD flags = 0;
    WSAOVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = event;
    WSAResetEvent(event);
    if (WSARecvFrom(s, &piece, 1, &got, &flags, reinterpret_cast<sockaddr*>(&sa), &saLen, &ov,
                    nullptr) != 0) {
        if (WSAGetLastError() != WSA_IO_PENDING) {
            if (from && WSAGetLastError() == WSAEMSGSIZE)
                *from = sa;
            return SOCKET_ERROR;
        }
        // A stop that came before the read was under way found nothing to cancel.
        if (IsStopped(s))
            CancelIoEx(reinterpret_cast<HANDLE>(s), &ov);
        if (!WSAGetOverlappedResult(s, &ov, &got, TRUE, &flags)) {
            const int error = WSAGetLastError();
            if (from && error == WSAEMSGSIZE)
                *from = sa;
            WSASetLastError(error == WSA_OPERATION_ABORTED ? WSAESHUTDOWN : error);
            return SOCKET_ERROR;
        }
    }
    if (from)
        *from = sa;
    return static_cast<int>(got);
}

void StopDatagramReader(SOCKET s)
{
    {
        std::lock_guard<std::mutex> lock(g_stoppedMutex);
        if (std::find(g_stopped.begin(), g_stopped.end(), s) == g_stopped.end())
            g_stopped.push_back(s);
    }
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

}  // namespace platform
}  // namespace socketlib
