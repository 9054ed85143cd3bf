#pragma once

// What both TCP connections do alike about sending and time limits. Private to the
// library.

#include <socketlib/platform/loop/LoopTimer.h>
#include <socketlib/platform/SendGate.h>
#include <socketlib/platform/Types.h>
#include <socketlib/wire/SocketStats.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class CAsyncSocket;

namespace socketlib {
namespace detail {

// The pause after each paced step of a queue, and after each full packet of a blocking
// packet send.
constexpr DWORD kPauseAfterPacedStepMs = 5;

// One message as a send queue holds it: all of its bytes as they go on the wire (a frame's
// header and body; all of a message's packets, headers included).
struct QueuedMessage {
    std::vector<BYTE> bytes;
    DWORD dwDataLen = 0;     // its message bytes, headers excluded: what its send counts
    DWORD dwPacedBytes = 0;  // the leading bytes that go in paced steps (full packets)
    DWORD dwPaceStep = 0;    // the size of each such step; a pause follows each
};

// A TCP connection's sending rule, "all of it or it fails", in its two modes, and its time
// limits. Owns the send queue, the send, receive and connect time limits and the timers
// that serve them, on the socket's loop; it writes to the socket it is given, through its
// send gate, and counts in the connection's counters.
//
// Blocking mode (no queue): a send writes on the caller's thread, and waits for room at
// most 50 ms at a time (WaitBeforeRetry, the one such wait of both families). With a send
// time limit, a send that has made no progress for that long ends the connection: later
// sends fail at once (WSAETIMEDOUT) and the socket's owner thread closes it, with OnClose
// reporting WSAETIMEDOUT.
//
// Queued mode: a send puts its message, whole, in the queue and returns; the socket's owner
// thread writes the queue as the connection takes it, many messages in one gathered write,
// with a pause after each paced step (a timer, not a sleep). A message that would take the
// queue past its limit is dropped whole. With a send time limit, a queue that has not moved
// for that long ends the connection the same way.
//
// Receive time limit: a connection that holds part of a message and gets no byte for that
// long is ended the same way; one that holds nothing stays.
//
// A peer that closes its sending side may still read: when its close has been handled and
// the queue still holds messages, the socket is closed only once they are written (or the
// connection fails, or the send time limit ends it), and sends from then on are dropped, as
// to any ended connection.
//
// Thread safety: settings, QueuedBytes and Enqueue from any thread; the blocking sends on
// one sending thread at a time; OnWritable, the receive notes and OnClosed on the socket's
// owner thread.
class StreamControl {
public:
    using Clock = std::chrono::steady_clock;

    StreamControl(CAsyncSocket& socket, SendGate& gate, StatsCounters& counters);
    StreamControl(const StreamControl&) = delete;
    StreamControl& operator=(const StreamControl&) = delete;

    // Settings, 0: off. They apply to the sends and reads that start after them; the
    // queue's limit is best set before the first send, since messages queued stay queued.
    void SetQueueLimit(DWORD dwBytes) { m_dwQueueLimit.store(dwBytes); }
    void SetSendTimeout(DWORD dwMs) { m_dwSendTimeout.store(dwMs); }
    void SetReceiveTimeout(DWORD dwMs) { m_dwReceiveTimeout.store(dwMs); }
    void SetConnectTimeout(DWORD dwMs) { m_dwConnectTimeout.store(dwMs); }
    // The wait of a blocking connect: -1 without a limit.
    int ConnectWaitMs() const;
    bool Queued() const { return m_dwQueueLimit.load(std::memory_order_relaxed) != 0; }
    DWORD QueuedBytes() const { return m_dwQueued.load(std::memory_order_relaxed); }

    // ---- Blocking mode: the sending thread.
    // A send begins: its progress is measured from now.
    void BeginSend();
    // False, with WSAETIMEDOUT, once a time limit has ended the sends of this connection.
    bool MaySend() const;
    // After a transmit call: its result, a count of bytes taken or SOCKET_ERROR.
    void Sent(long nResult);
    // After WSAEWOULDBLOCK, before the same bytes are tried again: waits for room at most
    // 50 ms, or ends the connection if it has made no progress for its send time limit.
    void WaitBeforeRetry();
    // Sends every byte of the pieces, waiting for room as above: the count, or SOCKET_ERROR.
    long SendAll(const SendPiece* pieces, int count);

    // ---- Queued mode: any thread.
    // Queues a message of dwWireBytes that build(QueuedMessage&) makes, and has it written.
    // False when it was dropped whole (the queue would pass its limit, or the socket is
    // closed); the drop is counted and build is not called.
    template <class BuildFn>
    bool Enqueue(DWORD dwWireBytes, BuildFn build)
    {
        if (!Admits(dwWireBytes)) {
            CountDropped();
            return false;
        }
        QueuedMessage message;
        message.bytes.reserve(dwWireBytes);
        build(message);
        return Push(std::move(message));
    }
    // The owner thread's write notification: writes what the queue holds. False while the
    // connection is closing (its host's OnSend does not follow then); the last write of a
    // closing connection, or nErrorCode, closes the socket.
    bool OnWritable(int nErrorCode);
    // The close notification has been handled (owner thread): true when the close waits for
    // the queue, which the socket's loop then writes; false when the socket is to be closed
    // now.
    bool HoldCloseForQueue();

    // ---- Receiving: the owner thread.
    // A read brought bytes.
    void NoteBytesArrived();
    // After each read notification that left the socket open: whether the reader holds part
    // of a message now.
    void AfterRead(bool bHoldsPart);

    // The socket has been closed (owner thread): what is queued is dropped and counted, the
    // timers stop, and the connection's state is cleared for the next one.
    void OnClosed();

private:
    bool Admits(DWORD dwWireBytes) const;
    bool Push(QueuedMessage&& message);
    void CountDropped();
    void Drain();
    // Closing: writes more of the queue unless nErrorCode, and closes the socket once it is
    // empty or cannot be written.
    void DrainThenClose(int nErrorCode);
    // Takes nBytes written off the front of the queue, counting each message finished.
    void Consume(std::size_t nBytes);
    void ArmSendStallCheck();
    // A time limit has run out: later sends fail, and the connection ends.
    void Stall(Stat which);
    static void OnPauseOver(void* self);
    static void OnSendStallCheck(void* self);
    static void OnReceiveStallCheck(void* self);

    CAsyncSocket& m_socket;
    SendGate& m_gate;
    StatsCounters& m_counters;

    std::atomic<DWORD> m_dwQueueLimit{0};
    std::atomic<DWORD> m_dwSendTimeout{0};
    std::atomic<DWORD> m_dwReceiveTimeout{0};
    std::atomic<DWORD> m_dwConnectTimeout{0};
    // A time limit has ended this connection; cleared when the socket is closed.
    std::atomic<bool> m_bEnded{false};
    // When the sends last made progress: a write took bytes, a send began, or a message
    // came to an empty queue.
    std::atomic<Clock::rep> m_lastProgress{0};

    // The peer has closed: the queue is written, then the socket is closed. Written by the
    // owner thread under m_mutex, read by senders under it; cleared when the socket closes.
    bool m_bClosing = false;
    bool m_bWriteFailed = false;  // a write of the queue failed (owner thread)

    mutable std::mutex m_mutex;  // guards the queue, the head's offset and m_bClosing
    // Appended by senders, taken by the owner thread; made for the first message, so that a
    // connection that never queues holds none (an empty deque takes over 500 bytes).
    std::unique_ptr<std::deque<QueuedMessage>> m_queue;
    std::size_t m_headOffset = 0;      // bytes of the front message already written
    std::atomic<DWORD> m_dwQueued{0};  // wire bytes queued, the head's written part out

    LoopTimer m_pauseTimer;          // the pause after a paced step
    LoopTimer m_sendStall;           // when the queue may have stalled
    LoopTimer m_receiveStall;        // when a part-held message may have stalled
    Clock::time_point m_lastByte{};  // the latest read that brought bytes (owner thread)
    bool m_bHoldsPart = false;       // the reader holds part of a message (owner thread)
};

// A connection's control lives in a slot of the connection and is made there at the first
// send or the first limit set, not with the connection: a server's idle viewers that it
// never sends to would each pay its 300 bytes for nothing. Any thread may make it, two at
// once make one; it stays until the connection is destroyed, which deletes it.
StreamControl& MadeIn(std::atomic<StreamControl*>& slot, CAsyncSocket& socket, SendGate& gate,
                      StatsCounters& counters);
// The slot's control, or null while nothing has needed one: no send, no limit, no queue.
inline StreamControl* FoundIn(const std::atomic<StreamControl*>& slot)
{
    return slot.load(std::memory_order_acquire);
}

}  // namespace detail
}  // namespace socketlib
