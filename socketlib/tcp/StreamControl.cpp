#include <socketlib/tcp/StreamControl.h>

#include <socketlib/platform/AsyncSocket.h>
#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/TimeLeft.h>

#include <algorithm>
#include <climits>

namespace socketlib {
namespace detail {

namespace {

using std::chrono::milliseconds;

// The longest wait for room between two tries of a blocking send.
constexpr int kRetryWaitMs = 50;
// A drain asks one write for at most this much: enough to fill any send buffer, small
// enough that a long queue does not hold the owner thread in one call.
constexpr std::size_t kDrainBytes = 4u * 1024 * 1024;

StreamControl::Clock::time_point At(StreamControl::Clock::rep ticks)
{
    return StreamControl::Clock::time_point(StreamControl::Clock::duration(ticks));
}

}  // namespace

StreamControl::StreamControl(CAsyncSocket& socket, SendGate& gate, StatsCounters& counters)
    : m_socket(socket),
      m_gate(gate),
      m_counters(counters),
      m_pauseTimer(&StreamControl::OnPauseOver, this),
      m_sendStall(&StreamControl::OnSendStallCheck, this),
      m_receiveStall(&StreamControl::OnReceiveStallCheck, this)
{
}

StreamControl& MadeIn(std::atomic<StreamControl*>& slot, CAsyncSocket& socket, SendGate& gate,
                      StatsCounters& counters)
{
    StreamControl* found = slot.load(std::memory_order_acquire);
    if (found != nullptr)
        return *found;
    auto made = std::make_unique<StreamControl>(socket, gate, counters);
    // Another thread's control may have come first; then that one is the connection's.
    if (!slot.compare_exchange_strong(found, made.get(), std::memory_order_acq_rel,
                                      std::memory_order_acquire))
        return *found;
    return *made.release();
}

int StreamControl::ConnectWaitMs() const
{
    const DWORD dwMs = m_dwConnectTimeout.load();
    if (dwMs == 0)
        return -1;
    return dwMs > static_cast<DWORD>(INT_MAX) ? INT_MAX : static_cast<int>(dwMs);
}

// ---- Blocking mode -------------------------------------------------------------------

void StreamControl::BeginSend()
{
    if (m_dwSendTimeout.load(std::memory_order_relaxed) != 0)
        m_lastProgress.store(Clock::now().time_since_epoch().count());
}

bool StreamControl::MaySend() const
{
    if (!m_bEnded.load())
        return true;
    WSASetLastError(WSAETIMEDOUT);
    return false;
}

void StreamControl::Sent(long nResult)
{
    if (nResult > 0 && m_dwSendTimeout.load(std::memory_order_relaxed) != 0)
        m_lastProgress.store(Clock::now().time_since_epoch().count());
}

void StreamControl::WaitBeforeRetry()
{
    int waitMs = kRetryWaitMs;
    const DWORD dwLimit = m_dwSendTimeout.load();
    if (dwLimit != 0) {
        const int left =
            platform::MillisecondsUntil(At(m_lastProgress.load()) + milliseconds(dwLimit));
        if (left == 0) {
            Stall(Stat::SendStalled);
            return;
        }
        waitMs = std::min(waitMs, left);
    }
    // Waiting on writability ends the wait as soon as the stream can take more.
    m_socket.WaitWritable(waitMs);
}

long StreamControl::SendAll(const SendPiece* pieces, int count)
{
    SendPiece rest[platform::SEND_PIECES_MAX];
    std::copy(pieces, pieces + count, rest);
    int first = 0;
    long total = 0;
    for (;;) {
        while (first < count && rest[first].len == 0)
            ++first;
        if (first == count)
            return total;
        if (!MaySend())
            return SOCKET_ERROR;
        const int n = m_socket.RawSendPieces(rest + first, count - first);
        Sent(n);
        if (n < 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK)
                return SOCKET_ERROR;
            WaitBeforeRetry();
            continue;
        }
        total += n;
        std::size_t taken = static_cast<std::size_t>(n);
        while (taken > 0 && taken >= rest[first].len)
            taken -= rest[first++].len;
        if (taken > 0) {
            rest[first].data = static_cast<const BYTE*>(rest[first].data) + taken;
            rest[first].len -= taken;
        }
    }
}

// ---- Queued mode ---------------------------------------------------------------------

bool StreamControl::Admits(DWORD dwWireBytes) const
{
    const DWORD dwLimit = m_dwQueueLimit.load();
    return dwWireBytes <= dwLimit && QueuedBytes() <= dwLimit - dwWireBytes;
}

void StreamControl::CountDropped()
{
    // The send's result is that of a send whose header was refused, and it counts so.
    m_counters.AddShared(Stat::QueueDropped);
    m_counters.AddShared(Stat::SendFailed);
}

bool StreamControl::Push(QueuedMessage&& message)
{
    const DWORD dwSize = static_cast<DWORD>(message.bytes.size());
    // Inside the gate the socket cannot be closed: a message is either dropped by the
    // close, or refused here once the socket is gone, never left queued for the next
    // connection.
    SendScope inside(m_gate);
    bool bAdmitted = false;
    bool bWasEmpty = false;
    if (inside && !m_bEnded.load()) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const DWORD dwLimit = m_dwQueueLimit.load();
        const DWORD dwQueued = m_dwQueued.load(std::memory_order_relaxed);
        if (!m_bClosing && dwSize <= dwLimit && dwQueued <= dwLimit - dwSize) {
            bAdmitted = true;
            if (!m_queue)
                m_queue = std::make_unique<std::deque<QueuedMessage>>();
            bWasEmpty = m_queue->empty();
            // A queue measures its progress from the moment it has something to write.
            if (bWasEmpty)
                m_lastProgress.store(Clock::now().time_since_epoch().count());
            m_queue->push_back(std::move(message));
            m_dwQueued.store(dwQueued + dwSize, std::memory_order_relaxed);
            m_counters.Raise(Stat::QueuePeak, dwQueued + dwSize);
        }
    }
    if (!bAdmitted) {
        CountDropped();
        return false;
    }
    // The owner writes at once; another thread hands the queue to it. A queue that held
    // something already has a write due: at the end of a pause, at the next write
    // notification, or from the hand-over of its first message.
    if (m_socket.IsOwnerThread())
        Drain();
    else if (bWasEmpty)
        m_socket.PostWritable();
    return true;
}

bool StreamControl::OnWritable(int nErrorCode)
{
    if (!m_bClosing) {
        Drain();
        return true;
    }
    DrainThenClose(nErrorCode);
    return false;
}

bool StreamControl::HoldCloseForQueue()
{
    // A connection that a time limit ended does not wait: it made no progress.
    if (QueuedBytes() == 0 || m_bEnded.load() || m_bWriteFailed || !m_socket.WatchWritesOnly())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_queue || m_queue->empty())
            return false;
        m_bClosing = true;
    }
    // No more bytes come in: a part-held message is never completed, and is not a stall.
    m_receiveStall.Stop();
    Drain();
    return !m_bWriteFailed && QueuedBytes() != 0;
}

void StreamControl::DrainThenClose(int nErrorCode)
{
    if (nErrorCode == 0)
        Drain();
    // The close drops and counts what is left; nothing of this object is touched after it.
    if (nErrorCode != 0 || m_bWriteFailed || QueuedBytes() == 0)
        m_socket.Close();
}

void StreamControl::Drain()
{
    if (m_pauseTimer.Armed())
        return;
    for (;;) {
        // The pieces point into messages that only this thread takes off the queue, so
        // they stay valid outside the lock while senders append.
        SendPiece pieces[platform::SEND_PIECES_MAX];
        int count = 0;
        std::size_t want = 0;
        bool bPause = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::size_t offset = m_headOffset;
            if (!m_queue)
                break;
            for (const QueuedMessage& m : *m_queue) {
                if (count == platform::SEND_PIECES_MAX || want >= kDrainBytes || bPause)
                    break;
                std::size_t end = m.bytes.size();
                if (offset < m.dwPacedBytes) {
                    end = (offset / m.dwPaceStep + 1) * m.dwPaceStep;
                    bPause = true;
                }
                pieces[count++] = SendPiece{m.bytes.data() + offset, end - offset};
                want += end - offset;
                offset = 0;
            }
        }
        if (count == 0)
            break;
        // Would block: the write notification is armed again. Failed: the connection's
        // close is on its way, or, closing, due now; the close drops what is queued.
        const int n = m_socket.RawSendPieces(pieces, count);
        if (n <= 0) {
            if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK)
                m_bWriteFailed = true;
            break;
        }
        m_lastProgress.store(Clock::now().time_since_epoch().count());
        Consume(static_cast<std::size_t>(n));
        if (bPause && static_cast<std::size_t>(n) == want) {
            if (EventLoop* loop = m_socket.GetLoop())
                m_pauseTimer.Start(loop->Timers(), milliseconds(kPauseAfterPacedStepMs));
            break;
        }
    }
    ArmSendStallCheck();
}

void StreamControl::Consume(std::size_t nBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t left = nBytes;
    while (left > 0 && m_queue && !m_queue->empty()) {
        const QueuedMessage& front = m_queue->front();
        const std::size_t rest = front.bytes.size() - m_headOffset;
        if (left < rest) {
            m_headOffset += left;
            break;
        }
        left -= rest;
        m_headOffset = 0;
        m_counters.CountSend(true, front.dwDataLen, true);
        m_queue->pop_front();
    }
    m_dwQueued.store(m_dwQueued.load(std::memory_order_relaxed) - static_cast<DWORD>(nBytes),
                     std::memory_order_relaxed);
}

void StreamControl::OnPauseOver(void* self)
{
    StreamControl& c = *static_cast<StreamControl*>(self);
    if (c.m_bClosing)
        c.DrainThenClose(0);
    else
        c.Drain();
}

void StreamControl::ArmSendStallCheck()
{
    const DWORD dwLimit = m_dwSendTimeout.load();
    if (dwLimit == 0 || m_sendStall.Armed() || QueuedBytes() == 0)
        return;
    if (EventLoop* loop = m_socket.GetLoop())
        m_sendStall.StartAt(loop->Timers(), At(m_lastProgress.load()) + milliseconds(dwLimit));
}

void StreamControl::OnSendStallCheck(void* self)
{
    StreamControl& c = *static_cast<StreamControl*>(self);
    const DWORD dwLimit = c.m_dwSendTimeout.load();
    EventLoop* const loop = c.m_socket.GetLoop();
    if (dwLimit == 0 || c.QueuedBytes() == 0 || !loop)
        return;
    // A pause of the queue's own is not a stall.
    if (c.m_pauseTimer.Armed()) {
        c.m_sendStall.Start(loop->Timers(), milliseconds(dwLimit));
        return;
    }
    const Clock::time_point due = At(c.m_lastProgress.load()) + milliseconds(dwLimit);
    if (due > Clock::now())
        c.m_sendStall.StartAt(loop->Timers(), due);
    else
        c.Stall(Stat::SendStalled);
}

// ---- Receiving -----------------------------------------------------------------------

void StreamControl::NoteBytesArrived()
{
    if (m_dwReceiveTimeout.load(std::memory_order_relaxed) != 0)
        m_lastByte = Clock::now();
}

void StreamControl::AfterRead(bool bHoldsPart)
{
    m_bHoldsPart = bHoldsPart;
    const DWORD dwLimit = m_dwReceiveTimeout.load(std::memory_order_relaxed);
    if (!bHoldsPart || dwLimit == 0 || m_receiveStall.Armed())
        return;
    if (EventLoop* loop = m_socket.GetLoop())
        m_receiveStall.StartAt(loop->Timers(), m_lastByte + milliseconds(dwLimit));
}

void StreamControl::OnReceiveStallCheck(void* self)
{
    StreamControl& c = *static_cast<StreamControl*>(self);
    const DWORD dwLimit = c.m_dwReceiveTimeout.load();
    EventLoop* const loop = c.m_socket.GetLoop();
    // Holding nothing, the connection is idle, not stalled.
    if (dwLimit == 0 || !c.m_bHoldsPart || !loop)
        return;
    const Clock::time_point due = c.m_lastByte + milliseconds(dwLimit);
    if (due > Clock::now())
        c.m_receiveStall.StartAt(loop->Timers(), due);
    else
        c.Stall(Stat::ReceiveStalled);
}

// ---- Both ----------------------------------------------------------------------------

void StreamControl::Stall(Stat which)
{
    if (m_bEnded.exchange(true))
        return;
    m_counters.AddShared(which);
    m_socket.EndConnection(WSAETIMEDOUT);
}

void StreamControl::OnClosed()
{
    m_pauseTimer.Stop();
    m_sendStall.Stop();
    m_receiveStall.Stop();
    std::unique_ptr<std::deque<QueuedMessage>> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropped.swap(m_queue);
        m_headOffset = 0;
        m_dwQueued.store(0);
        m_bClosing = false;
    }
    if (dropped && !dropped->empty())
        m_counters.AddShared(Stat::QueueDropped, dropped->size());
    m_bEnded.store(false);
    m_bWriteFailed = false;
    m_bHoldsPart = false;
}

}  // namespace detail
}  // namespace socketlib
