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
    Link(CTcpSocket& socket, socketlib::detail::StreamControl& control)
        : m_socket(socket),
          m_control(control)
    {
    }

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
      m_bServer(bServer)
{
    m_bCloseWhenEnded = true;
}

CTcpSocket::~CTcpSocket()
{
    socketlib::detail::DeletionWatch::MarkDeleted(m_pDestroyed);
    // Closed here, while the queue still exists: no send can still be putting a frame in.
    // What the close drops is counted before the listener takes the counts over.
    CSocket::Close();
    if (socketlib::detail::StreamControl* const control = FoundControl())
        control->OnClosed();
    socketlib::detail::ClientList::Leave(*this);
    delete FoundControl();
}

socketlib::detail::StreamControl& CTcpSocket::Control()
{
    return socketlib::detail::MadeIn(m_pControl, *this, m_sendGate, Counters());
}

socketlib::detail::StreamControl* CTcpSocket::FoundControl() const
{
    return socketlib::detail::FoundIn(m_pControl);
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
    const socketlib::detail::StreamControl* const control = FoundControl();
    return ConnectWithin(lpSockAddr, nSockAddrLen, control ? control->ConnectWaitMs() : -1);
}

int CTcpSocket::SendData(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    socketlib::detail::StreamControl& control = Control();
    if (control.Queued())
        return QueueFrame(dwDataLen, pData, wDataType);
    control.BeginSend();
    Link link(*this, control);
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
        Control().Enqueue(DATAHEAD_SIZE + dwDataLen, [&](socketlib::detail::QueuedMessage& m) {
            m.dwDataLen = dwDataLen;
            Collector collector(m);
            socketlib::WriteFrame(collector, dwDataLen, pData, wDataType);
        });
    return queued ? static_cast<int>(dwDataLen) : 0;
}

void CTcpSocket::SetSendQueue(DWORD dwMaxBytes) { Control().SetQueueLimit(dwMaxBytes); }

DWORD CTcpSocket::GetSendQueueBytes() const
{
    const socketlib::detail::StreamControl* const control = FoundControl();
    return control ? control->QueuedBytes() : 0;
}

void CTcpSocket::SetSendTimeout(DWORD dwMilliseconds) { Control().SetSendTimeout(dwMilliseconds); }

void CTcpSocket::SetReceiveTimeout(DWORD dwMilliseconds)
{
    Control().SetReceiveTimeout(dwMilliseconds);
}

void CTcpSocket::SetConnectTimeout(DWORD dwMilliseconds)
{
    Control().SetConnectTimeout(dwMilliseconds);
}

void CTcpSocket::Close()
{
    CSocket::Close();
    if (socketlib::detail::StreamControl* const control = FoundControl())
        control->OnClosed();
    socketlib::detail::ReleaseAfterRead(m_pDestroyed, m_bReleasePending,
                                        [this] { ReleaseBuffer(); });
}

void CTcpSocket::OnReceive(int /*nErrorCode*/)
{
    {
        // No control, no receive time limit: there is nothing to note.
        socketlib::detail::StreamControl* const control = FoundControl();
        socketlib::detail::HandlerSink<CTcpSocket> sink(*this, m_pDestroyed);
        socketlib::detail::ReadPool idle(IdleBuffers());
        socketlib::BufferPool* const pPool = idle.Get();
        const socketlib::ReadWindow window = Window(pPool);
        if (window.pBuf != nullptr) {
            const int nRead = RawReceive(window.pBuf, window.nLen);
            if (nRead > 0 && control != nullptr)
                control->NoteBytesArrived();
            if (!Push(nRead, sink, pPool))
                return;  // a handler destroyed the socket
        } else if (m_hSocket != INVALID_SOCKET) {
            // No memory for a receive buffer: the bytes stay in the system until it is there.
            ReceiveLater();
        }
        // What is left held after every whole frame has gone is part of a frame.
        if (m_hSocket != INVALID_SOCKET && control != nullptr)
            control->AfterRead(m_nRecvLen > 0);
    }
    if (socketlib::detail::ReleaseDue(m_pDestroyed, m_bReleasePending))
        ReleaseBuffer();
}

void CTcpSocket::OnWritable(int nErrorCode)
{
    // Without a control nothing is queued, and the connection is not closing on a queue.
    socketlib::detail::StreamControl* const control = FoundControl();
    if (control == nullptr || control->OnWritable(nErrorCode))
        OnSend(nErrorCode);
}

void CTcpSocket::CloseEndedConnection()
{
    socketlib::detail::StreamControl* const control = FoundControl();
    if (control == nullptr || !control->HoldCloseForQueue())
        Close();
}

int CTcpSocket::HandleData(DWORD /*dwDataLen*/, BYTE* /*pData*/, WORD /*wDataType*/) { return 1; }
