#include <socketlib/udp/UdpSocket.h>

#include <socketlib/platform/loop/DeletionWatch.h>
#include <socketlib/platform/os/Platform.h>
#include <socketlib/udp/GroupCore.h>
#include <socketlib/wire/FrameWriter.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace {

constexpr int kRetryWaitMs = 50;
// Each read takes one whole datagram, and a datagram longer than the read is lost, so
// every read asks for room for the largest one.
constexpr int kDatagramReadSize = 65536;

using socketlib::platform::InterlockedRead;
using socketlib::platform::InterlockedWrite;

}  // namespace

// Plugs the endpoint's socket into the frame writer and reader for the length of one call:
// every transmit is one datagram to the group, every read one datagram from it. Delivery
// notices when a hook destroys the endpoint, so the reader stops before touching freed
// state.
class CUdpSocket::Link final : public socketlib::FrameTransport, public socketlib::MessageSink {
public:
    explicit Link(CUdpSocket& endpoint) : m_endpoint(endpoint) {}

    int Transmit(const BYTE* pData, int nLen, bool /*bMore*/) override
    {
        bool bOpen;
        return m_endpoint.m_pCore->SendToGroup(pData, nLen, bOpen);
    }
    int LastError() override { return static_cast<int>(GetLastError()); }
    void WaitBeforeRetry() override { Sleep(kRetryWaitMs); }

    // One datagram into pBuf: its length, or SOCKET_ERROR.
    int Read(BYTE* pBuf, int nLen)
    {
        DWORD dwDrops = m_endpoint.m_dwKernelDropsSeen;
        const int nRead = socketlib::platform::ReceiveDatagram(m_endpoint.m_socket, pBuf, nLen,
                                                               &m_endpoint.m_addrFrom, &dwDrops);
        socketlib::StatsCounters& counters = m_endpoint.Counters();
        counters.CountKernelDrops(dwDrops, m_endpoint.m_dwKernelDropsSeen);
        if (nRead == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE)
            counters.Add(socketlib::Stat::Truncated);
        return nRead;
    }
    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        return socketlib::detail::Survives(m_endpoint.m_pCore->DestroyedSlot(), [&] {
            m_endpoint.HandleData(dwDataLen, pData, wDataType);
        });
    }

private:
    CUdpSocket& m_endpoint;
};

// The reader holds a frame header and a whole datagram behind it.
CUdpSocket::CUdpSocket()
    : FrameReader(socketlib::AllocZeroed, 2 * kDatagramReadSize, kDatagramReadSize),
      m_socket(INVALID_SOCKET),
      m_bStop(FALSE),
      m_dwRecvThreadID(0),
      m_hRecvThread(nullptr),
      m_hDoneEvent(nullptr),
      m_hSendEvent(nullptr),
      m_hRecvEvent(nullptr),
      m_addrGroup(),
      m_addrFrom(),
      m_pCore(new socketlib::detail::GroupCore(
          "CUdpSocket", {m_socket, m_bStop, m_hRecvThread, m_dwRecvThreadID, m_addrGroup,
                         &m_hSendEvent, &m_hRecvEvent, nullptr, &m_hDoneEvent, &m_csLock}))
{
    InitializeCriticalSection(&m_csLock);
}

CUdpSocket::~CUdpSocket()
{
    m_pCore->Destroy();
    DeleteCriticalSection(&m_csLock);
}

int CUdpSocket::Init(UINT nPort, DWORD dwGroupIP, int nMode, DWORD dwLocalIP)
{
    // A hook cannot open its endpoint again: the new thread would run beside its own.
    if (!socketlib::detail::GroupCore::IsGroupMode(nMode) || m_pCore->OnReceiveThread())
        return 0;
    Close();
    // A receiver whose buffer could not be had would read nothing, and its thread would
    // spin: it is refused instead.
    if (nMode != UDP_SEND_ONLY && m_pRecvBuf == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    m_pCore->Begin(typeid(*this) != typeid(CUdpSocket));
    // Nothing held from an earlier opening is taken up again; that is no loss to count.
    m_nRecvLen = 0;
    m_bRestart = TRUE;
    m_dwKernelDropsSeen = 0;  // the new socket counts from 0

    if (!m_pCore->Open(nPort, dwGroupIP, nMode, dwLocalIP))
        return 0;
    if (nMode != UDP_SEND_ONLY && !m_pCore->StartReceiving(ReceiveThread, this)) {
        Close();
        return 0;
    }
    return 1;
}

void CUdpSocket::Close() { m_pCore->Close(); }

int CUdpSocket::SendData(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    // A header whose message cannot follow in one datagram would make every receiver take
    // the next message's bytes as its own, so such a message is refused before anything
    // goes out.
    if (dwDataLen > UDP_MAX_DATAGRAM) {
        Counters().CountSend(false, 0, true);
        return 0;
    }
    Link link(*this);
    return socketlib::WriteFrame(link, dwDataLen, pData, wDataType, &Counters(), true);
}

WORD CUdpSocket::HandlePackHeader(S_INFOPACK_ZN* pHead) { return pHead->wDataType; }

int CUdpSocket::HandleData(DWORD /*dwDataLen*/, BYTE* /*pData*/, WORD /*wDataType*/) { return 1; }

DWORD WINAPI CUdpSocket::ReceiveThread(LPVOID pParam)
{
    auto* self = static_cast<CUdpSocket*>(pParam);
    {
        // Gone before the done event is set: once it is, Close may release the endpoint.
        socketlib::detail::DeletionWatch watch(self->m_pCore->DestroyedSlot());
        while (!InterlockedRead(self->m_bStop)) {
            self->Receive();
            if (watch.Deleted())
                return 1;
        }
    }
    SetEvent(self->m_hDoneEvent);
    return 1;
}

void CUdpSocket::Receive()
{
    if (InterlockedRead(m_bStop))
        return;
    const socketlib::ReadWindow window = Window();
    if (window.pBuf == nullptr)
        return;
    Link link(*this);
    Push(link.Read(window.pBuf, window.nLen), link);
}
