#pragma once

/// @file
/// S_SOCKSTATS, what an endpoint delivered, sent and dropped, and the counters behind it.

#include <socketlib/wire/WireTypes.h>

#include <atomic>
#include <cstddef>

/// What an endpoint has delivered, sent and dropped since it was made, as GetStats copies it
/// out. The readers drop data by rule without telling the host's handlers; these counts are
/// how an operator sees it. Counts that do not apply to an endpoint's kind stay 0. Every
/// count only grows (modulo 2^64).
struct S_SOCKSTATS {
    /// Delivery and sending.
    ULONGLONG ullMsgRecv;     ///< messages handed to HandleData
    ULONGLONG ullBytesRecv;   ///< their bytes (headers excluded)
    ULONGLONG ullMsgSent;     ///< sends that sent the whole message
    ULONGLONG ullBytesSent;   ///< message bytes that went out, whole messages or not
    ULONGLONG ullSendFailed;  ///< sends that did not send the whole message
    /// Framed readers.
    ULONGLONG ullRestarts;  ///< bytes held thrown away after a bad magic number or a failed read
    ULONGLONG ullBytesDropped;  ///< bytes thrown away by restarts, over-long frames or
                                ///< messages and bad packets
    ULONGLONG ullFrameTooLong;  ///< frames or messages over the host's limit
                                ///< (SetMaxFrameLength, SetMaxMessageLength)
    /// Packet readers.
    ULONGLONG ullBadPacket;     ///< packets refused by the header test
    ULONGLONG ullSplitDropped;  ///< split messages dropped: packets lost or out of order, or
                                ///< no memory for them
    ULONGLONG ullBadLength;     ///< datagrams whose length is not their packet's
    /// Multicast.
    ULONGLONG ullKernelDrops;  ///< datagrams the system dropped: the receive buffer was full
    ULONGLONG ullTruncated;    ///< datagrams longer than the read, lost
    /// Listening sockets: their clients' counts summed, and these.
    ULONGLONG ullAccepted;      ///< clients accepted
    ULONGLONG ullEnded;         ///< accepted clients whose connection has ended
    ULONGLONG ullAcceptFailed;  ///< accepts that failed
    /// Send queues and time limits (SetSendQueue, SetSendTimeout, SetReceiveTimeout).
    ULONGLONG ullQueueDropped;    ///< messages dropped whole: the queue was full, or was closed
    ULONGLONG ullQueuePeak;       ///< most bytes ever queued at once (a listener: its largest)
    ULONGLONG ullSendStalled;     ///< connections ended because their sends made no progress
    ULONGLONG ullReceiveStalled;  ///< connections ended holding part of a message, silent
};

namespace socketlib {

/// The counts of S_SOCKSTATS, in its order.
enum class Stat : int {
    MsgRecv,
    BytesRecv,
    MsgSent,
    BytesSent,
    SendFailed,
    Restarts,
    BytesDropped,
    FrameTooLong,
    BadPacket,
    SplitDropped,
    BadLength,
    KernelDrops,
    Truncated,
    Accepted,
    Ended,
    AcceptFailed,
    QueueDropped,
    QueuePeak,
    SendStalled,
    ReceiveStalled,
};
/// How many counts there are.
constexpr int kStatCount = static_cast<int>(Stat::ReceiveStalled) + 1;
static_assert(sizeof(S_SOCKSTATS) == kStatCount * sizeof(ULONGLONG), "one field per Stat");

/// How each count is named in text (sockcat's key=value lines), whether it counts data
/// lost, and whether a sum takes the largest value rather than the total, in S_SOCKSTATS's
/// order.
struct StatField {
    const char* name;               ///< the count's name, such as "msgs_recv"
    ULONGLONG S_SOCKSTATS::*field;  ///< where it lies in S_SOCKSTATS
    bool bDrop;                     ///< true when it counts data lost
    bool bPeak;                     ///< true for a peak: a sum keeps the largest
};
/// Every count's name and field, in S_SOCKSTATS's order.
SOCKETLIB_API extern const StatField kStatFields[kStatCount];

/// Adds every count of part to total (a listening socket's sum); a peak becomes the larger
/// of the two.
SOCKETLIB_API void AddStats(S_SOCKSTATS& total, const S_SOCKSTATS& part);
/// True when any drop count of later exceeds the same count of earlier.
SOCKETLIB_API bool DropsMoved(const S_SOCKSTATS& earlier, const S_SOCKSTATS& later);

/// An endpoint's counts. Each count has one writing thread (the reader's thread for what is
/// received, the sending thread for what is sent), so Add is a relaxed load and store: no
/// locked instruction on the hot path. The TCP endpoints send one call at a time; the
/// multicast ones allow sends from several threads at once, whose counts take AddShared, a
/// locked add. Get and Snapshot are safe from any thread at any
/// time: every access is atomic, so a reader never races a writer.
class SOCKETLIB_API StatsCounters {
public:
    StatsCounters() = default;
    StatsCounters(const StatsCounters&) = delete;
    StatsCounters& operator=(const StatsCounters&) = delete;

    /// The count's own writing thread only.
    void Add(Stat stat, ULONGLONG n = 1)
    {
        std::atomic<ULONGLONG>& count = At(stat);
        count.store(count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    /// Any thread.
    void AddShared(Stat stat, ULONGLONG n = 1) { At(stat).fetch_add(n, std::memory_order_relaxed); }
    /// A peak: the count becomes n if n is larger. Any thread.
    void Raise(Stat stat, ULONGLONG n)
    {
        std::atomic<ULONGLONG>& count = At(stat);
        ULONGLONG was = count.load(std::memory_order_relaxed);
        while (was < n && !count.compare_exchange_weak(was, n, std::memory_order_relaxed)) {
        }
    }
    /// Takes in every count of part, as AddStats does (the counts of a client that goes).
    /// The count's own writing thread.
    void AddAll(const S_SOCKSTATS& part);
    /// One send's outcome: bWhole, and the message bytes that really went out.
    /// bManySenders: the endpoint's sends may run on several threads at once.
    void CountSend(bool bWhole, ULONGLONG nBytes, bool bManySenders)
    {
        const Stat outcome = bWhole ? Stat::MsgSent : Stat::SendFailed;
        if (bManySenders) {
            AddShared(outcome);
            if (nBytes != 0)
                AddShared(Stat::BytesSent, nBytes);
        } else {
            Add(outcome);
            Add(Stat::BytesSent, nBytes);
        }
    }
    /// The receive thread: a socket's running count of kernel drops, as of the latest
    /// datagram (modulo 2^32), becomes additions to KernelDrops. dwSeen is the count taken so
    /// far on that socket; 0 when it is opened.
    void CountKernelDrops(DWORD dwRunning, DWORD& dwSeen)
    {
        if (dwRunning == dwSeen)
            return;
        Add(Stat::KernelDrops, static_cast<DWORD>(dwRunning - dwSeen));
        dwSeen = dwRunning;
    }
    /// One count. Any thread.
    ULONGLONG Get(Stat stat) const
    {
        return m_counts[static_cast<std::size_t>(stat)].load(std::memory_order_relaxed);
    }
    /// Every count, copied out. Any thread.
    S_SOCKSTATS Snapshot() const;

private:
    std::atomic<ULONGLONG>& At(Stat stat) { return m_counts[static_cast<std::size_t>(stat)]; }

    std::atomic<ULONGLONG> m_counts[kStatCount] = {};
};

}  // namespace socketlib
