/*
 * Sums, compares and copies the socket counts by walking one table, whose rows give each count's
 * place in S_SOCKSTATS and the rule for merging it. AddStats and AddAll merge by the same rule,
 * one into a plain struct, the other into live atomic counters, which Snapshot copies back out.
 */
#include <socketlib/wire/SocketStats.h>

namespace socketlib {

// Row i must describe the Stat of value i, since AddAll and Snapshot use the row number as the
// Stat. A row left out still compiles, but leaves a null member pointer in the last one.
const StatField kStatFields[kStatCount] = {
    {"msgs_recv", &S_SOCKSTATS::ullMsgRecv, false, false},
    {"bytes_recv", &S_SOCKSTATS::ullBytesRecv, false, false},
    {"msgs_sent", &S_SOCKSTATS::ullMsgSent, false, false},
    {"bytes_sent", &S_SOCKSTATS::ullBytesSent, false, false},
    {"send_failed", &S_SOCKSTATS::ullSendFailed, true, false},
    {"restarts", &S_SOCKSTATS::ullRestarts, true, false},
    {"bytes_dropped", &S_SOCKSTATS::ullBytesDropped, true, false},
    {"frame_too_long", &S_SOCKSTATS::ullFrameTooLong, true, false},
    {"bad_packet", &S_SOCKSTATS::ullBadPacket, true, false},
    {"split_dropped", &S_SOCKSTATS::ullSplitDropped, true, false},
    {"bad_length", &S_SOCKSTATS::ullBadLength, true, false},
    {"kernel_drops", &S_SOCKSTATS::ullKernelDrops, true, false},
    {"truncated", &S_SOCKSTATS::ullTruncated, true, false},
    {"accepted", &S_SOCKSTATS::ullAccepted, false, false},
    {"ended", &S_SOCKSTATS::ullEnded, false, false},
    {"accept_failed", &S_SOCKSTATS::ullAcceptFailed, true, false},
    {"queue_dropped", &S_SOCKSTATS::ullQueueDropped, true, false},
    {"queue_peak", &S_SOCKSTATS::ullQueuePeak, false, true},
    {"send_stalled", &S_SOCKSTATS::ullSendStalled, true, false},
    {"receive_stalled", &S_SOCKSTATS::ullReceiveStalled, true, false},
};

void AddStats(S_SOCKSTATS& total, const S_SOCKSTATS& part)
{
    for (const StatField& f : kStatFields) {
        // Listeners' peaks of 300 and 500 merge to 500, where plain counts would give 800.
        if (!f.bPeak)
            total.*f.field += part.*f.field;
        else if (part.*f.field > total.*f.field)
            total.*f.field = part.*f.field;
    }
}

void StatsCounters::AddAll(const S_SOCKSTATS& part)
{
    for (int i = 0; i < kStatCount; ++i) {
        const Stat stat = static_cast<Stat>(i);
        if (kStatFields[i].bPeak)
            Raise(stat, part.*kStatFields[i].field);
        else
            Add(stat, part.*kStatFields[i].field);
    }
}

bool DropsMoved(const S_SOCKSTATS& earlier, const S_SOCKSTATS& later)
{
    for (const StatField& f : kStatFields) {
        // Inequality also catches a count that wrapped past 2^64 to a smaller value.
        if (f.bDrop && later.*f.field != earlier.*f.field)
            return true;
    }
    return false;
}

// Loads each count separately, so while writers run the copy can mix moments, such as a message
// counted without its bytes.
S_SOCKSTATS StatsCounters::Snapshot() const
{
    S_SOCKSTATS stats{};
    for (int i = 0; i < kStatCount; ++i)
        stats.*kStatFields[i].field = Get(static_cast<Stat>(i));
    return stats;
}

}  // namespace socketlib
