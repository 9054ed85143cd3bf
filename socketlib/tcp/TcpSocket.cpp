#include <socketlib/tcp/TcpSocket.h>

#include <socketlib/tcp/ClientList.h>
#include <socketlib/tcp/ListenSocket.h>
#include <socketlib/tcp/HandlerSink.h>
#include <socketlib/tcp/StreamControl.h>
#include <socketlib/wire/FrameWriter.h>

namespace {
using socketlib::kAllNotifications;
}  // namespace

// Plugs the socket into the frame writer for the length of one send.
class CTcpSocket::Link final : public socketlib::FrameTransport {
public:
    explicit Link(CTcpSocket& socket) : m_socket(socket), m_control(*socket.m_pControl) {}

    int Transmit(const BYTE* pData, int nLen, bool bMore) override
    {
        return Guarded([&] { return m_socket.RawSend(pData, nLen, bMore); });
    }
    int TransmitGathered(const BYTE* pHead, int nHeadLen, const BYTE* pData, int nDataLen) override
    {
        return Guarded([&] { return m_socket.RawSendGathered(pHead, nHeadLen, pData, nDataLen); });
    }
    int LastError() override { return WSAGetLastError(); }
    void WaitBeforeRetry() override { m_control.WaitBeforeRetry(); }

private:
    // One transmit call, unless a time limit has ended the sends; its progress is noted.
    template <class CallFn>
    int Guarded(CallFn call)
    {
        if (!m_control.MaySend())
            return SOCKET_ERROR;
        const int nSent = call();
        m_control.Sent(nSent);
        return nSent;
    }

    CTcpSocket& m_socket;
    socketlib::detail::StreamControl& m_control;
};

// Lays a frame out in a queued message, as the writer would send it.
class CTcpSocket::Collector final : public socketlib::FrameTransport {
public:
    explicit Collector(socketlib::detail::QueuedMessage& message) : m_message(message) {}

    int Transmit(const BYTE* pData, int nLen, bool /*bMore*/) override
    {
        m_message.bytes.insert(m_message.bytes.end(), pData, pData + nLen);
        return nLen;
    }
    int LastError() override { return 0; }
    void WaitBeforeRetry() override {}

private:
    socketlib::detail::QueuedMessage& m_message;
};

CTcpSocket::CTcpSocket(int bServer)
    : socketlib::FrameReader(socketlib::FirstBufferAtFirstRead{}),
      m_bServer(bServer),
      m_pControl(new socketlib::detail::StreamControl(*this, m_sendGate, Counters()))
{
    m_bCloseWhenEnded = true;
}

CTcpSocket::~CTcpSocket()
{
    socketlib::detail::DeletionWatch::MarkDeleted(m_pDestroyed);
    // Closed here, while the queue still exists: no send can still be putting a frame in.
    // What the close drops is counted before the listener takes the counts over.
    CSocket::Close();
    m_pControl->OnClosed();
    socketlib::detail::ClientList::Leave(*this);
}

int CTcpSocket::Create(UINT nPort, LPCTSTR lpszLocalAddr)
{
    BOOL created = m_bServer
                       ? CAsyncSocket::Create(nPort, SOCK_STREAM, kAllNotifications, lpszLocalAddr)
                       : CAsyncSocket::Create(0, SOCK_STREAM, kAllNotifications, nullptr);
    return created ? 1 : 0;
}

int CTcpSocket::Init(UINT nPort, LPCTSTR lpszLocalAddr, LPCTSTR lpszRemoteAddr)
{
    if (m_hSocket == INVALID_SOCKET && !Create(nPort, lpszLocalAddr)) {
        Close();
        return 0;
    }
    if (m_bServer ? Listen() : Connect(lpszRemoteAddr, nPort))
        return 1;
    const int error = WSAGetLastError();
    Close();
    WSASetLastError(error);
    return 0;
}

BOOL CTcpSocket::ConnectHelper(const SOCKADDR* lpSockAddr, int nSockAddrLen)
{
    return ConnectWithin(lpSockAddr, nSockAddrLen, m_pControl->ConnectWaitMs());
}

int CTcpSocket::SendData(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    if (m_pControl->Queued())
        return QueueFrame(dwDataLen, pData, wDataType);
    m_pControl->BeginSend();
    Link link(*this);
    return socketlib::WriteFrame(link, dwDataLen, pData, wDataType, &Counters());
}

int CTcpSocket::QueueFrame(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    // Too long for the writer: refused as the blocking send refuses it.
    if (dwDataLen > socketlib::FRAME_MAX_MESSAGE || dwDataLen > 0xFFFFFFFFu - DATAHEAD_SIZE) {
        Counters().AddShared(socketlib::Stat::SendFailed);
        return 0;
    }
    const bool queued =
        m_pControl->Enqueue(DATAHEAD_SIZE + dwDataLen, [&](socketlib::detail::QueuedMessage& m) {
            m.dwDataLen = dwDataLen;
            Collector collector(m);
            socketlib::WriteFrame(collector, dwDataLen, pData, wDataType);
        });
    return queued ? static_cast<int>(dwDataLen) : 0;
}

void CTcpSocket::SetSendQueue(DWORD dwMaxBytes) { m_pControl->SetQueueLimit(dwMaxBytes); }

DWORD CTcpSocket::GetSendQueueBytes() const { return m_pControl->QueuedBytes(); }

void CTcpSocket::SetSendTimeout(DWORD dwMilliseconds)
{
    m_pControl->SetSendTimeout(dwMilliseconds);
}

void CTcpSocket::SetReceiveTimeout(DWORD dwMilliseconds)
{
    m_pControl->SetReceiveTimeout(dwMilliseconds);
}

void CTcpSocket::SetConnectTimeout(DWORD dwMilliseconds)
{
    m_pControl->SetConnectTimeout(dwMilliseconds);
}

void CTcpSocket::Close()
{
    CSocket::Close();
    m_pControl->OnClosed();
    socketlib::detail::ReleaseAfterRead(m_pDestroyed, m_bReleasePending,
                                        [this] { ReleaseBuffer(); });
}

void CTcpSocket::OnReceive(int /*nErrorCode*/)
{
    {
        socketlib::detail::HandlerSink<CTcpSocket> sink(*this, m_pDestroyed);
        socketlib::detail::ReadPool idle(IdleBuffers());
        socketlib::BufferPool* const pPool = idle.Get();
        const socketlib::ReadWindow window = Window(pPool);
        if (window.pBuf != nullptr) {
            const int nRead = RawReceive(window.pBuf, window.nLen);
            if (nRead > 0)
                m_pControl->NoteBytesArrived();
            if (!Push(nRead, sink, pPool))
                return;  // a handler destroyed the socket
        }
        // What is left held after every whole frame has gone is part of a frame.
        if (m_hSocket != INVALID_SOCKET)
            m_pControl->AfterRead(m_nRecvLen > 0);
    }
    if (socketlib::detail::ReleaseDue(m_pDestroyed, m_bReleasePending))
        ReleaseBuffer();
}

void CTcpSocket::OnWritable(int nErrorCode)
{
    if (m_pControl->OnWritable(nErrorCode))
        OnSend(nErrorCode);
}

void CTcpSocket::CloseEndedConnection()
{
    if (!m_pControl->HoldCloseForQueue())
        Close();
}

int CTcpSocket::HandleData(DWORD /*dwDataLen*/, BYTE* /*pData*/, WORD /*wDataType*/) { return 1; }
