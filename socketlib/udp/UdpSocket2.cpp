#include <socketlib/udp/UdpSocket2.h>

#include <socketlib/module/SocketLibApp.h>
#include <socketlib/platform/loop/DeletionWatch.h>
#include <socketlib/platform/os/Platform.h>
#include <socketlib/udp/GroupCore.h>
#include <socketlib/udp/TestSeams.h>
#include <socketlib/wire/AllocZeroed.h>
#include <socketlib/wire/DatagramReassembler.h>
#include <socketlib/wire/PacketWriter.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <typeinfo>

namespace {

// A packet that the socket refused is sent again for at most this long, with a pause
// between attempts; Close ends the repetition at once.
constexpr std::chrono::milliseconds kRepeatFor(3000);
constexpr std::chrono::milliseconds kRepeatPause(50);
// How often a receive thread with m_bReceive 0 looks at its flags again.
constexpr DWORD kPausedLookMs = 1;
// How long a hand-over waits for a message that no send thread takes.
constexpr std::chrono::milliseconds kHandOverWait(3000);

using socketlib::SendSeam;
using socketlib::platform::InterlockedRead;
using socketlib::platform::InterlockedWrite;

}  // namespace

// What the endpoint keeps out of its exported layout: the multicast core and the state of
// the send side.
class CUdpSocket2::Impl {
public:
    explicit Impl(CUdpSocket2& endpoint)
        : core("CUdpSocket2", {endpoint.m_socket, endpoint.m_bStop, endpoint.m_hRecvThread,
                               endpoint.m_dwRecvThreadID, endpoint.m_addrGroup, nullptr, nullptr,
                               &endpoint.m_hEvent, nullptr, nullptr})
    {
    }

    // With lock held (the core's): calls the seam, if one is set, without it.
    void CallSeam(SendSeam point, std::unique_lock<std::mutex>& lock)
    {
        if (!seam)
            return;
        lock.unlock();
        seam(point);
        lock.lock();
    }

    socketlib::detail::GroupCore core;
    std::function<void(SendSeam)> seam;
    // The host's limit, which the receive thread hands its reassembler at every datagram.
    std::atomic<DWORD> dwMaxMessageLength{socketlib::SplitCollector::kDefaultMaxMessageLength};
    bool bSenderBusy = false;  // the send thread is sending the message in the slot
};

namespace socketlib {
namespace detail {

struct UdpSocket2Access {
    static CUdpSocket2::Impl& Impl(CUdpSocket2& endpoint) { return *endpoint.m_pImpl; }
};

}  // namespace detail

void SetSendSeamForTesting(CUdpSocket2& endpoint, std::function<void(SendSeam)> seam)
{
    detail::UdpSocket2Access::Impl(endpoint).seam = std::move(seam);
}

}  // namespace socketlib

// Plugs the endpoint into the packet writer and the reassembler for the length of one call:
// UDP packets with the library's address, each one datagram to the group, and a message cut
// short once the endpoint is closed; each complete message to the host's hooks, noticing when
// a hook destroys the endpoint, so that the receive thread touches nothing of it afterwards.
class CUdpSocket2::Link final : public socketlib::PacketTransport, public socketlib::MessageSink {
public:
    // pDatagram: the receive buffer, which holds the datagram being handled; null for sends.
    explicit Link(CUdpSocket2& endpoint, BYTE* pDatagram = nullptr)
        : m_endpoint(endpoint),
          m_pDatagram(pDatagram)
    {
    }

    int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) override;
    BYTE PackType() const override { return PACKTYPE_UDP; }
    DWORD SenderIP() const override { return theApp.m_dwLocalIP; }
    bool StopBeforeFullPacket() override { return m_endpoint.m_pImpl->core.Stopped(); }

    // The data type given is the header's; the host's HandlePackHeader chooses the one that
    // HandleData gets.
    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD /*wDataType*/) override
    {
        // The hook gets the header in place: the message's single or last packet is the
        // datagram just read, at the front of the (malloc-aligned) receive buffer.
        auto* pHead = reinterpret_cast<S_INFOPACK_ZN*>(m_pDatagram);
        bool*& slot = m_endpoint.m_pImpl->core.DestroyedSlot();
        WORD wDataType = 0;
        return socketlib::detail::Survives(
                   slot, [&] { wDataType = m_endpoint.HandlePackHeader(pHead); }) &&
               socketlib::detail::Survives(
                   slot, [&] { m_endpoint.HandleData(dwDataLen, pData, wDataType); });
    }

private:
    CUdpSocket2& m_endpoint;
    BYTE* m_pDatagram;
};

CUdpSocket2::CUdpSocket2()
    : m_pSendBuf(nullptr),
      m_socket(INVALID_SOCKET),
      m_bStop(FALSE),
      m_bReceive(TRUE),
      m_bSendPending(FALSE),
      m_dwSendLen(0),
      m_pSendData(nullptr),
      m_wSendType(0),
      m_dwRecvThreadID(0),
      m_dwSendThreadID(0),
      m_hRecvThread(nullptr),
      m_hSendThread(nullptr),
      m_hEvent(nullptr),
      m_addrGroup(),
      m_addrFrom(),
      m_pRecvBuf(nullptr),
      m_dwTotalSent(0),
      m_pImpl(new Impl(*this))
{
}

CUdpSocket2::~CUdpSocket2()
{
    m_pImpl->core.Destroy();
    // What the receive thread read into: from a hook, the thread leaves it untouched.
    std::free(m_pRecvBuf);
    m_pRecvBuf = nullptr;
}

int CUdpSocket2::Init(UINT nPort, DWORD dwGroupIP, int nMode, DWORD dwLocalIP)
{
    socketlib::detail::GroupCore& core = m_pImpl->core;
    // A hook cannot open its endpoint again: the new thread would run beside its own.
    if (!socketlib::detail::GroupCore::IsGroupMode(nMode) || core.OnReceiveThread())
        return 0;
    Close();
    core.Begin(typeid(*this) != typeid(CUdpSocket2));
    if (nMode != UDP_SEND_ONLY) {
        m_pRecvBuf = static_cast<BYTE*>(socketlib::AllocZeroed(PACK_MAX_SIZE));
        if (!m_pRecvBuf)
            return 0;
    }
    if (!core.Open(nPort, dwGroupIP, nMode, dwLocalIP) ||
        (nMode != UDP_SEND_ONLY && !core.StartReceiving(ReceiveThread, this))) {
        Close();
        return 0;
    }
    return 1;
}

void CUdpSocket2::Close()
{
    // Also ends a repetition of SendData, a hand-over waiting for the slot and an idle send
    // thread, which all wait on the core's condition.
    m_pImpl->core.Close();
    // The receive thread reads into the buffer for as long as it runs.
    if (m_pRecvBuf && !m_hRecvThread) {
        std::free(m_pRecvBuf);
        m_pRecvBuf = nullptr;
    }
}

int CUdpSocket2::SendData(DWORD dwDataLen, const BYTE* pData, WORD wDataType, BYTE bySplit,
                          WORD wPackCount, WORD wPackIndex)
{
    Link link(*this);
    return socketlib::WritePacket(link, dwDataLen, pData, wDataType, bySplit, wPackCount,
                                  wPackIndex, &m_counters, true);
}

int CUdpSocket2::SendDataEx(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    Link link(*this);
    return socketlib::WriteMessage(link, dwDataLen, pData, wDataType, &m_counters, true);
}

int CUdpSocket2::Link::Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen)
{
    BYTE packet[PACK_MAX_SIZE];
    std::memcpy(packet, head, PACK_HEAD_SIZE);
    std::memcpy(packet + PACK_HEAD_SIZE, pData, dwDataLen);
    const int nLen = PACK_HEAD_SIZE + static_cast<int>(dwDataLen);

    // A blocking datagram send completes at once or fails. A failure is repeated, since it
    // may pass (no buffer, no route yet), but never past Close nor for longer than
    // kRepeatFor; a socket that is not open fails at once.
    socketlib::detail::GroupCore& core = m_endpoint.m_pImpl->core;
    const auto giveUpAt = std::chrono::steady_clock::now() + kRepeatFor;
    for (;;) {
        bool bOpen;
        const int nSent = core.SendToGroup(packet, nLen, bOpen);
        if (nSent != SOCKET_ERROR)
            return nSent - PACK_HEAD_SIZE;
        if (!bOpen)
            return SOCKET_ERROR;
        const int nError = WSAGetLastError();
        const auto now = std::chrono::steady_clock::now();
        if (core.Stopped() || now >= giveUpAt) {
            WSASetLastError(nError);
            return SOCKET_ERROR;
        }
        core.WaitForStop(std::min(now + kRepeatPause, giveUpAt));
    }
}

bool CUdpSocket2::SlotHoldsMessage() const
{
    return InterlockedRead(m_bSendPending) && m_dwSendLen != 0 && m_pSendData != nullptr;
}

int CUdpSocket2::StartSendData(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    // Without the host's buffer there is nowhere to copy the message, and the slot would
    // point the send thread at nothing.
    if (!m_pSendBuf)
        return 0;
    {
        Impl& impl = *m_pImpl;
        std::unique_lock<std::mutex> lock(impl.core.Lock());
        std::condition_variable& changed = impl.core.Changed();
        const auto stopped = [&impl] { return impl.core.Stopped(); };
        const auto slotFree = [&] { return stopped() || !SlotHoldsMessage(); };
        // The message in the slot is still waiting or being sent from m_pSendBuf: this one
        // takes the slot only once the send thread has let go of it. While the thread sends,
        // that takes as long as the send (which Close cuts short); a message that no thread
        // takes is given up on after kHandOverWait, so the caller never hangs.
        if (!slotFree()) {
            impl.CallSeam(SendSeam::HandOverWaiting, lock);
            const auto giveUpAt = std::chrono::steady_clock::now() + kHandOverWait;
            while (!slotFree()) {
                if (impl.bSenderBusy)
                    changed.wait(lock, slotFree);
                else if (!changed.wait_until(lock, giveUpAt,
                                             [&] { return slotFree() || impl.bSenderBusy; }))
                    return 0;
            }
        }
        if (stopped())
            return 0;  // no send thread sends after Close
        // An empty message leaves the send thread nothing to send, so it is done here: a slot
        // filled with it would never be emptied, and a host waiting for m_bSendPending to fall
        // would wait for ever. It still waits for the message in flight, as any hand-over does.
        if (dwDataLen == 0)
            return 1;
        std::memcpy(m_pSendBuf, pData, dwDataLen);
        m_dwSendLen = dwDataLen;
        m_wSendType = wDataType;
        m_pSendData = m_pSendBuf;
        InterlockedWrite(m_bSendPending, TRUE);
        changed.notify_all();
    }
    // The first hand-over starts the thread that the host created suspended.
    ResumeThread(m_hSendThread);
    return 1;
}

DWORD WINAPI CUdpSocket2::SendThread(LPVOID pParam)
{
    auto* self = static_cast<CUdpSocket2*>(pParam);
    Impl& impl = *self->m_pImpl;
    std::unique_lock<std::mutex> lock(impl.core.Lock());
    std::condition_variable& changed = impl.core.Changed();
    const auto stopped = [&impl] { return impl.core.Stopped(); };
    while (!stopped()) {
        // An empty slot, or one handed over with no data, leaves nothing to send: the thread
        // waits for the next hand-over or for Close, which both signal under the lock, so
        // neither can slip in before the wait.
        if (!self->SlotHoldsMessage()) {
            impl.CallSeam(SendSeam::ThreadIdle, lock);
            changed.wait(lock, [&] { return stopped() || self->SlotHoldsMessage(); });
            continue;
        }
        const DWORD dwLen = self->m_dwSendLen;
        const BYTE* const pData = self->m_pSendData;
        const WORD wType = self->m_wSendType;
        impl.bSenderBusy = true;  // a hand-over waiting from now on waits for this send
        changed.notify_all();
        impl.CallSeam(SendSeam::ThreadSending, lock);
        lock.unlock();
        const int nSent = self->SendDataEx(dwLen, pData, wType);
        lock.lock();
        impl.bSenderBusy = false;
        // The total first: a host that sees the slot empty sees the total that includes it.
        socketlib::platform::InterlockedAdd32(self->m_dwTotalSent, static_cast<DWORD>(nSent));
        InterlockedWrite(self->m_bSendPending, FALSE);
        changed.notify_all();
    }
    return 1;
}

void CUdpSocket2::SetMaxMessageLength(DWORD dwMaxLen)
{
    m_pImpl->dwMaxMessageLength.store(dwMaxLen, std::memory_order_relaxed);
}

DWORD CUdpSocket2::GetMaxMessageLength() const
{
    return m_pImpl->dwMaxMessageLength.load(std::memory_order_relaxed);
}

WORD CUdpSocket2::HandlePackHeader(S_INFOPACK_ZN* pHead)
{
    // The header lies as it came off the wire: its fields are little-endian on any host.
    return socketlib::DecodeInfoPack(reinterpret_cast<const BYTE*>(pHead)).wDataType;
}

int CUdpSocket2::HandleData(DWORD /*dwDataLen*/, BYTE* /*pData*/, WORD /*wDataType*/) { return 1; }

DWORD WINAPI CUdpSocket2::ReceiveThread(LPVOID pParam)
{
    auto* self = static_cast<CUdpSocket2*>(pParam);
    // Both stay as they are while the thread runs: Close releases them only after it ended.
    const SOCKET s = self->m_socket;
    BYTE* const pBuf = self->m_pRecvBuf;
    socketlib::DatagramReassembler reassembler(socketlib::Resize, &self->m_counters);
    DWORD dwDropsSeen = 0;  // the socket's kernel drops counted so far
    Link link(*self, pBuf);
    while (!self->m_pImpl->core.Stopped()) {
        if (!InterlockedRead(self->m_bReceive)) {
            Sleep(kPausedLookMs);
            continue;
        }
        DWORD dwDrops = dwDropsSeen;
        const int nLen = socketlib::platform::ReceiveDatagram(s, pBuf, PACK_MAX_SIZE,
                                                              &self->m_addrFrom, &dwDrops);
        self->m_counters.CountKernelDrops(dwDrops, dwDropsSeen);
        if (nLen == SOCKET_ERROR) {
            // A datagram too long for a packet is dropped like any other of the wrong length;
            // any other failure (the socket closed above all) ends the thread.
            if (WSAGetLastError() == WSAEMSGSIZE) {
                self->m_counters.Add(socketlib::Stat::Truncated);
                continue;
            }
            break;
        }
        reassembler.SetMaxMessageLength(
            self->m_pImpl->dwMaxMessageLength.load(std::memory_order_relaxed));
        // False: a hook deleted the endpoint, which is then not touched again.
        if (!reassembler.Push(pBuf, nLen, link))
            break;
    }
    return 1;
}
