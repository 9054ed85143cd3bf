#include <socketlib/tcp/TcpSocket2.h>

#include <socketlib/module/SocketLibApp.h>
#include <socketlib/platform/Platform.h>
#include <socketlib/platform/DeletionWatch.h>
#include <socketlib/tcp/ClientList.h>
#include <socketlib/tcp/ListenSocket2.h>
#include <socketlib/wire/PacketWriter.h>

namespace {
constexpr DWORD kPauseAfterFullPacketMs = 5;
}  // namespace

// Plugs the socket into the packet writer and reader for the length of one call. Delivery
// notices when the host's handler destroys the socket, so the reader stops before touching
// freed state.
class CTcpSocket2::Link final : public socketlib::PacketTransport,
                                public socketlib::ByteSource,
                                public socketlib::MessageSink {
public:
    explicit Link(CTcpSocket2& socket) : m_socket(socket) {}

    // Header and data leave together in one blocking gather send: one packet, one call, no
    // copy.
    int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) override
    {
        const int sent = m_socket.SendGather(head, PACK_HEAD_SIZE, pData, int(dwDataLen));
        return sent == SOCKET_ERROR ? -1 : sent - PACK_HEAD_SIZE;
    }
    BYTE PackType() const override { return PACKTYPE_TCP; }
    DWORD SenderIP() const override { return theApp.m_dwLocalIP; }
    void AfterFullPacket() override { m_socket.AfterFullPacket(); }

    int Read(BYTE* pBuf, int nLen) override { return m_socket.Receive(pBuf, nLen, 0); }
    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        return socketlib::detail::Survives(
            m_socket.m_pDestroyed, [&] { m_socket.HandleData(dwDataLen, pData, wDataType); });
    }

private:
    CTcpSocket2& m_socket;
};

CTcpSocket2::CTcpSocket2() { m_bCloseWhenEnded = true; }

CTcpSocket2::~CTcpSocket2()
{
    socketlib::detail::ClientList::Leave(*this);
    socketlib::detail::DeletionWatch::MarkDeleted(m_pDestroyed);
}

void CTcpSocket2::Close()
{
    CSocket::Close();
    socketlib::detail::ReleaseAfterRead(m_pDestroyed, m_bReleasePending,
                                        [this] { ReleaseBuffers(); });
}

void CTcpSocket2::OnReceive(int /*nErrorCode*/)
{
    Link link(*this);
    socketlib::detail::ReadThenRelease(
        m_pDestroyed, m_bReleasePending, [&] { ReadOnce(link, link); },
        [this] { ReleaseBuffers(); });
}

int CTcpSocket2::HandleData(DWORD /*dwDataLen*/, BYTE* /*pData*/, WORD /*wDataType*/) { return 1; }

int CTcpSocket2::SendData(DWORD dwDataLen, BYTE* pData) { return SendDataEx(dwDataLen, pData, 0); }

int CTcpSocket2::SendDataEx(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    Link link(*this);
    return socketlib::WriteMessage(link, dwDataLen, pData, wDataType, &Counters());
}

int CTcpSocket2::SendData2(DWORD dwDataLen, const BYTE* pData, WORD wDataType, BYTE bySplit,
                           WORD wPackCount, WORD wPackIndex)
{
    Link link(*this);
    return socketlib::WritePacket(link, dwDataLen, pData, wDataType, bySplit, wPackCount,
                                  wPackIndex, &Counters());
}

void CTcpSocket2::AfterFullPacket()
{
    // Nothing went out, so there is nothing to pace: a send to an ended connection fails at
    // once, however long the message.
    if (m_sendGate.IsOpen())
        socketlib::platform::SleepMs(kPauseAfterFullPacketMs);
}
