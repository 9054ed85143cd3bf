#include <socketlib/tcp/TcpSocket2.h>

#include <socketlib/module/SocketLibApp.h>
#include <socketlib/platform/os/Platform.h>
#include <socketlib/tcp/ClientList.h>
#include <socketlib/tcp/ListenSocket2.h>
#include <socketlib/tcp/HandlerSink.h>
#include <socketlib/tcp/StreamControl.h>
#include <socketlib/wire/PacketWriter.h>

namespace {

// The bytes that a message of dwDataLen takes on the wire as packets: at least one packet,
// each with its header.
DWORD PacketWireBytes(DWORD dwDataLen)
{
    const DWORD dwPackets = dwDataLen / PACK_MAX_DATA + (dwDataLen % PACK_MAX_DATA != 0 ? 1 : 0);
    return (dwPackets == 0 ? 1 : dwPackets) * PACK_HEAD_SIZE + dwDataLen;
}

}  // namespace

// Plugs the socket into the packet writer for the length of one send.
class CTcpSocket2::Link final : public socketlib::PacketTransport {
public:
    Link(CTcpSocket2& socket, socketlib::detail::StreamControl& control)
        : m_socket(socket),
          m_control(control)
    {
    }

    // Header and data leave together in gathered sends: one packet, no copy, all of it or
    // a failure.
    int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) override
    {
        const socketlib::SendPiece pieces[] = {{head, PACK_HEAD_SIZE}, {pData, dwDataLen}};
        const long sent = m_control.SendAll(pieces, 2);
        return sent == SOCKET_ERROR ? -1 : static_cast<int>(sent) - PACK_HEAD_SIZE;
    }
    BYTE PackType() const override { return PACKTYPE_TCP; }
    DWORD SenderIP() const override { return theApp.m_dwLocalIP; }
    void AfterFullPacket() override { m_socket.AfterFullPacket(); }

private:
    CTcpSocket2& m_socket;
    socketlib::detail::StreamControl& m_control;
};

// Lays a message's packets out in a queued message, as the writer would send them; each
// full packet becomes a paced step.
class CTcpSocket2::Collector final : public socketlib::PacketTransport {
public:
    explicit Collector(socketlib::detail::QueuedMessage& message) : m_message(message) {}

    int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) override
    {
        std::vector<BYTE>& bytes = m_message.bytes;
        bytes.insert(bytes.end(), head, head + PACK_HEAD_SIZE);
        bytes.insert(bytes.end(), pData, pData + dwDataLen);
        return static_cast<int>(dwDataLen);
    }
    BYTE PackType() const override { return PACKTYPE_TCP; }
    DWORD SenderIP() const override { return theApp.m_dwLocalIP; }
    void AfterFullPacket() override
    {
        m_message.dwPacedBytes = static_cast<DWORD>(m_message.bytes.size());
        m_message.dwPaceStep = PACK_MAX_SIZE;
    }

private:
    socketlib::detail::QueuedMessage& m_message;
};

CTcpSocket2::CTcpSocket2() : socketlib::PacketStreamReader(socketlib::FirstBufferAtFirstRead{})
{
    m_bCloseWhenEnded = true;
}

CTcpSocket2::~CTcpSocket2()
{
    socketlib::detail::DeletionWatch::MarkDeleted(m_pDestroyed);
    // Closed here, while the queue still exists: no send can still be putting a message in.
    // What the close drops is counted before the listener takes the counts over.
    CSocket::Close();
    if (socketlib::detail::StreamControl* const control = FoundControl())
        control->OnClosed();
    socketlib::detail::ClientList::Leave(*this);
    delete FoundControl();
}

socketlib::detail::StreamControl& CTcpSocket2::Control()
{
    return socketlib::detail::MadeIn(m_pControl, *this, m_sendGate, Counters());
}

socketlib::detail::StreamControl* CTcpSocket2::FoundControl() const
{
    return socketlib::detail::FoundIn(m_pControl);
}

void CTcpSocket2::Close()
{
    CSocket::Close();
    if (socketlib::detail::StreamControl* const control = FoundControl())
        control->OnClosed();
    socketlib::detail::ReleaseAfterRead(m_pDestroyed, m_bReleasePending,
                                        [this] { ReleaseBuffers(); });
}

BOOL CTcpSocket2::ConnectHelper(const SOCKADDR* lpSockAddr, int nSockAddrLen)
{
    const socketlib::detail::StreamControl* const control = FoundControl();
    return ConnectWithin(lpSockAddr, nSockAddrLen, control ? control->ConnectWaitMs() : -1);
}

void CTcpSocket2::OnReceive(int /*nErrorCode*/)
{
    {
        // No control, no receive time limit: there is nothing to note.
        socketlib::detail::StreamControl* const control = FoundControl();
        socketlib::detail::HandlerSink<CTcpSocket2> sink(*this, m_pDestroyed);
        socketlib::detail::ReadPool idle(IdleBuffers());
        socketlib::BufferPool* const pPool = idle.Get();
        const socketlib::ReadWindow window = Window(pPool);
        if (window.pBuf != nullptr) {
            const int nRead = Receive(window.pBuf, window.nLen, 0);
            if (nRead > 0 && control != nullptr)
                control->NoteBytesArrived();
            if (!Push(nRead, sink, pPool))
                return;  // a handler destroyed the socket
        } else if (m_hSocket != INVALID_SOCKET) {
            // No memory for a receive buffer: the bytes stay in the system until it is there.
            ReceiveLater();
        }
        // Bytes left held are part of a packet; a reassembly buffer, part of a message.
        if (m_hSocket != INVALID_SOCKET && control != nullptr)
            control->AfterRead(m_nRecvLen > 0 || m_pMsgBuf != nullptr);
    }
    if (socketlib::detail::ReleaseDue(m_pDestroyed, m_bReleasePending))
        ReleaseBuffers();
}

void CTcpSocket2::OnWritable(int nErrorCode)
{
    // Without a control nothing is queued, and the connection is not closing on a queue.
    socketlib::detail::StreamControl* const control = FoundControl();
    if (control == nullptr || control->OnWritable(nErrorCode))
        OnSend(nErrorCode);
}

void CTcpSocket2::CloseEndedConnection()
{
    socketlib::detail::StreamControl* const control = FoundControl();
    if (control == nullptr || !control->HoldCloseForQueue())
        Close();
}

int CTcpSocket2::HandleData(DWORD /*dwDataLen*/, BYTE* /*pData*/, WORD /*wDataType*/) { return 1; }

int CTcpSocket2::SendData(DWORD dwDataLen, BYTE* pData) { return SendDataEx(dwDataLen, pData, 0); }

template <class WriteFn>
int CTcpSocket2::QueuePackets(DWORD dwWireBytes, DWORD dwDataLen, WriteFn write)
{
    int nResult = -1;
    const bool bQueued = Control().Enqueue(dwWireBytes, [&](socketlib::detail::QueuedMessage& m) {
        m.dwDataLen = dwDataLen;
        Collector collector(m);
        nResult = write(collector);
    });
    // A message laid out but then refused (the connection had ended) is dropped whole too.
    return bQueued ? nResult : -1;
}

int CTcpSocket2::SendDataEx(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    socketlib::detail::StreamControl& control = Control();
    // A message too long for the writer is refused at once, queued or not.
    if (control.Queued() && dwDataLen <= PACK_MAX_MESSAGE)
        return QueuePackets(
            PacketWireBytes(dwDataLen), dwDataLen, [&](socketlib::PacketTransport& collector) {
                return socketlib::WriteMessage(collector, dwDataLen, pData, wDataType);
            });
    control.BeginSend();
    Link link(*this, control);
    return socketlib::WriteMessage(link, dwDataLen, pData, wDataType, &Counters());
}

int CTcpSocket2::SendData2(DWORD dwDataLen, const BYTE* pData, WORD wDataType, BYTE bySplit,
                           WORD wPackCount, WORD wPackIndex)
{
    socketlib::detail::StreamControl& control = Control();
    if (control.Queued() && dwDataLen <= PACK_MAX_MESSAGE)
        return QueuePackets(
            PacketWireBytes(dwDataLen), dwDataLen, [&](socketlib::PacketTransport& collector) {
                return socketlib::WritePacket(collector, dwDataLen, pData, wDataType, bySplit,
                                              wPackCount, wPackIndex);
            });
    control.BeginSend();
    Link link(*this, control);
    return socketlib::WritePacket(link, dwDataLen, pData, wDataType, bySplit, wPackCount,
                                  wPackIndex, &Counters());
}

void CTcpSocket2::SetSendQueue(DWORD dwMaxBytes) { Control().SetQueueLimit(dwMaxBytes); }

DWORD CTcpSocket2::GetSendQueueBytes() const
{
    const socketlib::detail::StreamControl* const control = FoundControl();
    return control ? control->QueuedBytes() : 0;
}

void CTcpSocket2::SetSendTimeout(DWORD dwMilliseconds) { Control().SetSendTimeout(dwMilliseconds); }

void CTcpSocket2::SetReceiveTimeout(DWORD dwMilliseconds)
{
    Control().SetReceiveTimeout(dwMilliseconds);
}

void CTcpSocket2::SetConnectTimeout(DWORD dwMilliseconds)
{
    Control().SetConnectTimeout(dwMilliseconds);
}

void CTcpSocket2::AfterFullPacket()
{
    // Nothing went out, so there is nothing to pace: a send to an ended connection fails at
    // once, however long the message.
    const socketlib::detail::StreamControl* const control = FoundControl();
    if (m_sendGate.IsOpen() && (control == nullptr || control->MaySend()))
        socketlib::platform::SleepMs(socketlib::detail::kPauseAfterPacedStepMs);
}
