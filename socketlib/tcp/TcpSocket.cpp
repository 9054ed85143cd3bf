#include <socketlib/tcp/TcpSocket.h>

#include <socketlib/platform/DeletionWatch.h>
#include <socketlib/tcp/ClientList.h>
#include <socketlib/tcp/ListenSocket.h>
#include <socketlib/wire/FrameWriter.h>

namespace {
using socketlib::kAllNotifications;
constexpr int kRetryWaitMs = 50;
}  // namespace

// Plugs the socket into the frame writer and reader for the length of one call. Delivery
// notices when the host's handler destroys the socket, so the reader stops before touching
// freed state.
class CTcpSocket::Link final : public socketlib::FrameTransport,
                               public socketlib::ByteSource,
                               public socketlib::MessageSink {
public:
    explicit Link(CTcpSocket& socket) : m_socket(socket) {}

    int Transmit(const BYTE* pData, int nLen, bool bMore) override
    {
        return m_socket.RawSend(pData, nLen, bMore);
    }
    int TransmitGathered(const BYTE* pHead, int nHeadLen, const BYTE* pData, int nDataLen) override
    {
        return m_socket.RawSendGathered(pHead, nHeadLen, pData, nDataLen);
    }
    int LastError() override { return WSAGetLastError(); }
    // Waiting on writability ends the wait as soon as the stream can take more, never later
    // than a plain 50 ms pause would.
    void WaitBeforeRetry() override { m_socket.WaitWritable(kRetryWaitMs); }

    int Read(BYTE* pBuf, int nLen) override { return m_socket.RawReceive(pBuf, nLen); }
    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        return socketlib::detail::Survives(
            m_socket.m_pDestroyed, [&] { m_socket.HandleData(dwDataLen, pData, wDataType); });
    }

private:
    CTcpSocket& m_socket;
};

CTcpSocket::CTcpSocket(int bServer) : m_bServer(bServer) { m_bCloseWhenEnded = true; }

CTcpSocket::~CTcpSocket()
{
    socketlib::detail::ClientList::Leave(*this);
    socketlib::detail::DeletionWatch::MarkDeleted(m_pDestroyed);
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
    Close();
    return 0;
}

int CTcpSocket::SendData(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    Link link(*this);
    return socketlib::WriteFrame(link, dwDataLen, pData, wDataType, &Counters());
}

void CTcpSocket::Close()
{
    CSocket::Close();
    socketlib::detail::ReleaseAfterRead(m_pDestroyed, m_bReleasePending,
                                        [this] { ReleaseBuffer(); });
}

void CTcpSocket::OnReceive(int /*nErrorCode*/)
{
    Link link(*this);
    socketlib::detail::ReadThenRelease(
        m_pDestroyed, m_bReleasePending, [&] { ReadOnce(link, link); },
        [this] { ReleaseBuffer(); });
}

int CTcpSocket::HandleData(DWORD /*dwDataLen*/, BYTE* /*pData*/, WORD /*wDataType*/) { return 1; }
