#include <socketlib/platform/AsyncSocket.h>

#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/loop/SocketRegistry.h>

#include <climits>
#include <cstddef>
#include <cstring>

namespace {

// How long an accept that failed for want of descriptors, or a read that found no memory,
// waits before it is offered again.
constexpr int kRetryMs = 50;

// Errors of a read that mean the connection is gone; the close notification reports them.
bool EndsConnection(int error)
{
    switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAETIMEDOUT:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH: return true;
    default: return false;
    }
}

bool Fail(int error)
{
    WSASetLastError(error);
    return false;
}

// How the loop reaches a socket's handlers.
void Deliver(void* context, socketlib::platform::Notification what, int error)
{
    using socketlib::platform::Notification;
    CAsyncSocket* const socket = static_cast<CAsyncSocket*>(context);
    switch (what) {
    case Notification::Receive: socket->OnReceive(error); break;
    case Notification::Send: socket->OnWritable(error); break;
    case Notification::OutOfBand: socket->OnOutOfBandData(error); break;
    case Notification::Accept: socket->OnAccept(error); break;
    case Notification::Connect: socket->OnConnect(error); break;
    case Notification::Close: socket->OnClose(error); break;
    case Notification::None: break;
    }
}

}  // namespace

// The close has been handled and the socket is still open: an endpoint that gives back its
// descriptor once its connection has ended closes now.
void CAsyncSocket::CloseHandled(void* context)
{
    static_cast<CAsyncSocket*>(context)->CloseEndedConnection();
}

void CAsyncSocket::CloseEndedConnection() { Close(); }

bool CAsyncSocket::Register(long lEvent)
{
    // Null, with the last error set, when the thread's loop cannot watch anything.
    socketlib::platform::SocketRegistry* const registry =
        socketlib::EventLoop::Current().Registry();
    m_pRegistration =
        registry ? registry->Register(m_hSocket, lEvent,
                                      {&Deliver, this, m_bCloseWhenEnded ? &CloseHandled : nullptr})
                 : nullptr;
    return m_pRegistration != nullptr;
}

void CAsyncSocket::AssertOwnerThread(const char* call) const
{
    if (socketlib::EventLoop* loop = GetLoop())
        loop->AssertInLoopThread(call);
}

CAsyncSocket::CAsyncSocket() : m_hSocket(INVALID_SOCKET) {}

CAsyncSocket::~CAsyncSocket() { CAsyncSocket::Close(); }

BOOL CAsyncSocket::Create(UINT nSocketPort, int nSocketType, long lEvent, LPCTSTR lpszSocketAddress)
{
    namespace platform = socketlib::platform;
    if (!platform::SocketLayerStarted())
        return Fail(WSANOTINITIALISED);
    if (m_hSocket != INVALID_SOCKET || nSocketPort > 0xFFFFu)
        return Fail(WSAEINVAL);
    if (nSocketType != SOCK_STREAM)
        return Fail(WSAESOCKTNOSUPPORT);
    DWORD ipNet = htonl(INADDR_ANY);
    if (lpszSocketAddress) {
        ipNet = platform::TextToIPv4(lpszSocketAddress);
        if (ipNet == INADDR_NONE)
            return Fail(WSAEINVAL);
    }
    const SOCKET s = platform::OpenStreamSocket();
    if (s == INVALID_SOCKET)
        return FALSE;
    m_hSocket = s;
    m_sendGate.Open();
    if (!platform::BindIPv4(s, ipNet, static_cast<WORD>(nSocketPort)) || !Register(lEvent)) {
        const int error = WSAGetLastError();
        Close();
        return Fail(error);
    }
    return TRUE;
}

BOOL CAsyncSocket::Listen(int nConnectionBacklog)
{
    namespace platform = socketlib::platform;
    if (m_hSocket == INVALID_SOCKET)
        return Fail(WSAENOTSOCK);
    AssertOwnerThread("CAsyncSocket::Listen");
    if (!platform::ListenOn(m_hSocket, nConnectionBacklog))
        return FALSE;
    return platform::WatchSocket(m_pRegistration, platform::SocketRole::Listening);
}

BOOL CAsyncSocket::Accept(CAsyncSocket& rConnectedSocket, SOCKADDR* lpSockAddr, int* lpSockAddrLen)
{
    namespace platform = socketlib::platform;
    if (m_hSocket == INVALID_SOCKET)
        return Fail(WSAENOTSOCK);
    if (rConnectedSocket.m_hSocket != INVALID_SOCKET || &rConnectedSocket == this)
        return Fail(WSAEINVAL);
    AssertOwnerThread("CAsyncSocket::Accept");
    SOCKADDR_IN peer;
    const SOCKET s = platform::AcceptConnection(m_hSocket, &peer);
    // Every accept call re-enables the accept notification, whatever its outcome. Out of
    // descriptors or memory the connection still waits and an accept at once would fail
    // again, so the notification comes back only after a pause: the loop never spins.
    const int acceptError = s == INVALID_SOCKET ? WSAGetLastError() : 0;
    if (acceptError == WSAEMFILE || acceptError == WSAENOBUFS)
        platform::RearmSocketLater(m_pRegistration, FD_ACCEPT, kRetryMs);
    else
        platform::RearmSocket(m_pRegistration, FD_ACCEPT);
    if (s == INVALID_SOCKET)
        return FALSE;
    platform::SetNoDelay(s);
    rConnectedSocket.m_hSocket = s;
    rConnectedSocket.m_sendGate.Open();
    // A connection gets every notification, whatever the listening socket asked for.
    if (!rConnectedSocket.Register(FD_READ | FD_WRITE | FD_OOB | FD_CLOSE) ||
        !platform::WatchSocket(rConnectedSocket.m_pRegistration, platform::SocketRole::Accepted)) {
        const int error = WSAGetLastError();
        rConnectedSocket.CAsyncSocket::Close();
        return Fail(error);
    }
    if (lpSockAddr && lpSockAddrLen) {
        const int len = *lpSockAddrLen < static_cast<int>(sizeof peer)
                            ? (*lpSockAddrLen > 0 ? *lpSockAddrLen : 0)
                            : static_cast<int>(sizeof peer);
        std::memcpy(lpSockAddr, &peer, static_cast<size_t>(len));
        *lpSockAddrLen = static_cast<int>(sizeof peer);
    }
    return TRUE;
}

BOOL CAsyncSocket::Connect(LPCTSTR lpszHostAddress, UINT nHostPort)
{
    namespace platform = socketlib::platform;
    if (m_hSocket == INVALID_SOCKET)
        return Fail(WSAENOTSOCK);
    if (!lpszHostAddress || nHostPort > 0xFFFFu)
        return Fail(WSAEINVAL);
    AssertOwnerThread("CAsyncSocket::Connect");
    DWORD ipNet = platform::TextToIPv4(lpszHostAddress);
    if (ipNet == INADDR_NONE && !platform::ResolveFirstIPv4(lpszHostAddress, ipNet))
        return FALSE;
    SOCKADDR_IN sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ipNet;
    sa.sin_port = htons(static_cast<uint16_t>(nHostPort));
    return ConnectHelper(reinterpret_cast<const SOCKADDR*>(&sa), sizeof sa);
}

BOOL CAsyncSocket::ConnectHelper(const SOCKADDR* lpSockAddr, int nSockAddrLen)
{
    namespace platform = socketlib::platform;
    // Watched before the connection starts, as the framework's sockets are: a system that
    // reports the outcome itself (WSAAsyncSelect) reports it only to a socket that it was
    // watching when the connection was made.
    if (!platform::WatchSocket(m_pRegistration, platform::SocketRole::Connecting))
        return FALSE;
    switch (platform::StartConnect(m_hSocket, lpSockAddr, nSockAddrLen)) {
    case platform::ConnectStart::Connected:
        platform::SetNoDelay(m_hSocket);
        return platform::WatchSocket(m_pRegistration, platform::SocketRole::Stream);
    case platform::ConnectStart::InProgress:
        // OnConnect reports the outcome.
        return Fail(WSAEWOULDBLOCK);
    case platform::ConnectStart::Failed: break;
    }
    // A connection refused at once has no outcome to report.
    const int error = WSAGetLastError();
    platform::UnwatchSocket(m_pRegistration);
    return Fail(error);
}

BOOL CAsyncSocket::StartNotifications()
{
    namespace platform = socketlib::platform;
    if (m_hSocket == INVALID_SOCKET)
        return Fail(WSAENOTSOCK);
    AssertOwnerThread("CAsyncSocket::StartNotifications");
    return platform::WatchSocket(m_pRegistration, platform::IsListening(m_hSocket)
                                                      ? platform::SocketRole::Listening
                                                      : platform::SocketRole::Stream);
}

void CAsyncSocket::Close()
{
    AssertOwnerThread("CAsyncSocket::Close");
    // No send on another thread may still be using the descriptor when it goes, or its
    // number, once reused, would take bytes meant for this connection. Stopping both
    // directions makes a send or wait under way return at once.
    if (m_sendGate.Shut()) {
        if (m_hSocket != INVALID_SOCKET)
            socketlib::platform::StopStreamSends(m_hSocket);
        m_sendGate.WaitUntilIdle();
    }
    // The registration goes first, so no notification can reach a descriptor number that
    // the system may hand out again at once.
    socketlib::platform::UnregisterSocket(m_pRegistration);
    m_pRegistration = nullptr;
    if (m_hSocket != INVALID_SOCKET) {
        socketlib::platform::CloseSocket(m_hSocket);
        m_hSocket = INVALID_SOCKET;
    }
}

BOOL CAsyncSocket::ShutDown(int nHow)
{
    if (m_hSocket == INVALID_SOCKET)
        return Fail(WSAENOTSOCK);
    if (nHow != receives && nHow != sends && nHow != both)
        return Fail(WSAEINVAL);
    AssertOwnerThread("CAsyncSocket::ShutDown");
    return socketlib::platform::ShutdownStream(m_hSocket, nHow);
}

int CAsyncSocket::ReceiveOnce(void* lpBuf, int nBufLen, int nFlags)
{
    if (m_hSocket == INVALID_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    const int n = socketlib::platform::ReceiveBytes(m_hSocket, lpBuf, nBufLen, nFlags);
    const int error = n < 0 ? WSAGetLastError() : 0;
    socketlib::platform::RearmAfterRead(m_pRegistration, EndsConnection(error) ? error : 0);
    return n;
}

template <typename SendCall>
int CAsyncSocket::SendOnce(SendCall send)
{
    socketlib::SendScope inside(m_sendGate);
    if (!inside || m_hSocket == INVALID_SOCKET) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    const int n = send(m_hSocket);
    if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
        socketlib::platform::RearmSocket(m_pRegistration, FD_WRITE);
    return n;
}

int CAsyncSocket::Receive(void* lpBuf, int nBufLen, int nFlags)
{
    return ReceiveOnce(lpBuf, nBufLen, nFlags);
}

int CAsyncSocket::Send(const void* lpBuf, int nBufLen, int nFlags)
{
    return SendOnce([&](SOCKET s) {
        return socketlib::platform::SendBytes(s, lpBuf, nBufLen,
                                              nFlags & (MSG_OOB | MSG_DONTROUTE));
    });
}

int CAsyncSocket::RawSend(const void* lpBuf, int nBufLen, bool bMore)
{
    return SendOnce([&](SOCKET s) {
        return socketlib::platform::SendBytes(s, lpBuf, nBufLen,
                                              bMore ? socketlib::platform::SEND_MORE : 0);
    });
}

int CAsyncSocket::RawSendGathered(const void* lpHead, int nHeadLen, const void* lpData,
                                  int nDataLen)
{
    if (nHeadLen < 0 || nDataLen < 0 || nHeadLen > INT_MAX - nDataLen) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return SendOnce([&](SOCKET s) {
        return static_cast<int>(socketlib::platform::SendPair(s, lpHead, std::size_t(nHeadLen),
                                                              lpData, std::size_t(nDataLen)));
    });
}

int CAsyncSocket::RawSendPieces(const socketlib::SendPiece* pieces, int count)
{
    return SendOnce([&](SOCKET s) {
        return static_cast<int>(socketlib::platform::SendPieces(s, pieces, count));
    });
}

int CAsyncSocket::RawReceive(void* lpBuf, int nBufLen) { return ReceiveOnce(lpBuf, nBufLen, 0); }

void CAsyncSocket::ReceiveLater()
{
    AssertOwnerThread("CAsyncSocket::ReceiveLater");
    socketlib::platform::RearmSocketLater(m_pRegistration, FD_READ | FD_OOB, kRetryMs);
}

BOOL CAsyncSocket::WaitWritable(int timeoutMs)
{
    socketlib::SendScope inside(m_sendGate);
    if (!inside || m_hSocket == INVALID_SOCKET)
        return Fail(WSAENOTSOCK);
    return socketlib::platform::WaitSocket(m_hSocket, true, timeoutMs) > 0;
}

BOOL CAsyncSocket::GetSockName(CString& rSocketAddress, UINT& rSocketPort)
{
    std::string address;
    socketlib::SendScope inside(m_sendGate);
    if (!inside || m_hSocket == INVALID_SOCKET)
        return Fail(WSAENOTSOCK);
    if (!socketlib::platform::LocalAddress(m_hSocket, address, rSocketPort))
        return FALSE;
    rSocketAddress = CString(std::move(address));
    return TRUE;
}

BOOL CAsyncSocket::GetPeerName(CString& rPeerAddress, UINT& rPeerPort)
{
    std::string address;
    socketlib::SendScope inside(m_sendGate);
    if (!inside || m_hSocket == INVALID_SOCKET)
        return Fail(WSAENOTSOCK);
    if (!socketlib::platform::PeerAddress(m_hSocket, address, rPeerPort))
        return FALSE;
    rPeerAddress = CString(std::move(address));
    return TRUE;
}

socketlib::EventLoop* CAsyncSocket::GetLoop() const
{
    return socketlib::platform::LoopOfSocket(m_pRegistration);
}

socketlib::platform::BufferCache* CAsyncSocket::IdleBuffers() const
{
    return socketlib::platform::ReceiveBuffersOfSocket(m_pRegistration);
}

BOOL CAsyncSocket::ConnectionEnded() const
{
    AssertOwnerThread("CAsyncSocket::ConnectionEnded");
    return m_hSocket == INVALID_SOCKET || socketlib::platform::SocketEnded(m_pRegistration);
}

void CAsyncSocket::EndConnection(int nErrorCode)
{
    socketlib::SendScope inside(m_sendGate);
    if (inside)
        socketlib::platform::EndSocket(m_pRegistration, nErrorCode);
}

BOOL CAsyncSocket::WatchWritesOnly()
{
    AssertOwnerThread("CAsyncSocket::WatchWritesOnly");
    if (m_hSocket == INVALID_SOCKET)
        return Fail(WSAENOTSOCK);
    return socketlib::platform::WatchSocket(m_pRegistration,
                                            socketlib::platform::SocketRole::Draining);
}

void CAsyncSocket::PostWritable()
{
    socketlib::SendScope inside(m_sendGate);
    if (inside)
        socketlib::platform::PostWritable(m_pRegistration);
}

bool CAsyncSocket::IsOwnerThread()
{
    // Inside the gate the registration cannot go.
    socketlib::SendScope inside(m_sendGate);
    socketlib::EventLoop* const loop = inside ? GetLoop() : nullptr;
    return loop && loop->IsInLoopThread();
}

void CAsyncSocket::OnWritable(int nErrorCode) { OnSend(nErrorCode); }

// The default handlers ignore their notifications.
void CAsyncSocket::OnReceive(int /*nErrorCode*/) {}
void CAsyncSocket::OnSend(int /*nErrorCode*/) {}
void CAsyncSocket::OnOutOfBandData(int /*nErrorCode*/) {}
void CAsyncSocket::OnAccept(int /*nErrorCode*/) {}
void CAsyncSocket::OnConnect(int /*nErrorCode*/) {}
void CAsyncSocket::OnClose(int /*nErrorCode*/) {}
