#include <socketlib/platform/Socket.h>

#include <socketlib/platform/os/Platform.h>

#include <climits>

namespace platform = socketlib::platform;

CSocket::CSocket() = default;

CSocket::~CSocket() = default;

int CSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    socketlib::SendScope inside(m_sendGate);
    if (!inside || m_hSocket == INVALID_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (nBufLen < 0) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const char* p = static_cast<const char*>(lpBuf);
    // Other flags, SEND_MORE among them, are dropped here.
    const int flags = nFlags & (MSG_OOB | MSG_DONTROUTE);
    int sent = 0;
    while (sent < nBufLen) {
        const int n = platform::SendBytes(m_hSocket, p + sent, nBufLen - sent, flags);
        // A full buffer waits without limit, then retries from the same offset. Any other error
        // returns SOCKET_ERROR even if earlier bytes went out.
        if (n >= 0)
            sent += n;
        else if (WSAGetLastError() != WSAEWOULDBLOCK ||
                 platform::WaitSocket(m_hSocket, true, -1) < 0)
            return SOCKET_ERROR;
    }
    return sent;
}

int CSocket::SendGather(const void* lpHead, int nHeadLen, const void* lpData, int nDataLen)
{
    socketlib::SendScope inside(m_sendGate);
    if (!inside || m_hSocket == INVALID_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    // Testing the signs first keeps the subtraction from overflowing; the sum must fit the int
    // returned.
    if (nHeadLen < 0 || nDataLen < 0 || nHeadLen > INT_MAX - nDataLen) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    const char* head = static_cast<const char*>(lpHead);
    const char* data = static_cast<const char*>(lpData);
    const long total = static_cast<long>(nHeadLen) + nDataLen;
    long sent = 0;
    while (sent < total) {
        long n;
        // With a head of 4 and data of 10, a first send taking 6 leaves the next to start at data
        // + 2 with 8 bytes.
        if (sent < nHeadLen)
            n = platform::SendPair(m_hSocket, head + sent, static_cast<size_t>(nHeadLen - sent),
                                   data, static_cast<size_t>(nDataLen));
        else
            n = platform::SendPair(m_hSocket, data + (sent - nHeadLen),
                                   static_cast<size_t>(total - sent), nullptr, 0);
        if (n >= 0)
            sent += n;
        else if (WSAGetLastError() != WSAEWOULDBLOCK ||
                 platform::WaitSocket(m_hSocket, true, -1) < 0)
            return SOCKET_ERROR;
    }
    return static_cast<int>(sent);
}

BOOL CSocket::ConnectHelper(const SOCKADDR* lpSockAddr, int nSockAddrLen)
{
    return ConnectWithin(lpSockAddr, nSockAddrLen, -1);
}

BOOL CSocket::ConnectWithin(const SOCKADDR* lpSockAddr, int nSockAddrLen, int timeoutMs)
{
    switch (platform::StartConnect(m_hSocket, lpSockAddr, nSockAddrLen)) {
    case platform::ConnectStart::Failed: return FALSE;
    case platform::ConnectStart::InProgress: {
        // 0: the time is up, and the wait has set WSAETIMEDOUT.
        if (platform::WaitSocket(m_hSocket, true, timeoutMs) <= 0)
            return FALSE;
        const int error = platform::PendingSocketError(m_hSocket);
        if (error != 0) {
            WSASetLastError(error);
            return FALSE;
        }
        break;
    }
    case platform::ConnectStart::Connected: break;
    }
    platform::SetNoDelay(m_hSocket);
    return StartNotifications();
}
