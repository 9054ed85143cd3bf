/*
 * Holds the table that ties each Stat to its S_SOCKSTATS member, and the loops that sum, compare
 * and copy counts by walking it.
 */
#include <socketlib/wire/SocketStats.h>

namespace socketlib {

// Row i must describe Stat i, because Snapshot uses one index for both; two swapped rows would
// still compile and put counts into the wrong members.
const StatField kStatFields[kStatCount] = {
    {"msgs_recv", &S_SOCKSTATS::ullMsgRecv, false},
    {"bytes_recv", &S_SOCKSTATS::ullBytesRecv, false},
    {"msgs_sent", &S_SOCKSTATS::ullMsgSent, false},
    {"bytes_sent", &S_SOCKSTATS::ullBytesSent, false},
    {"send_failed", &S_SOCKSTATS::ullSendFailed, true},
    {"restarts", &S_SOCKSTATS::ullRestarts, true},
    {"bytes_dropped", &S_SOCKSTATS::ullBytesDropped, true},
    {"frame_too_long", &S_SOCKSTATS::ullFrameTooLong, true},
    {"bad_packet", &S_SOCKSTATS::ullBadPacket, true},
    {"split_dropped", &S_SOCKSTATS::ullSplitDropped, true},
    {"bad_length", &S_SOCKSTATS::ullBadLength, true},
    {"kernel_drops", &S_SOCKSTATS::ullKernelDrops, true},
    {"truncated", &S_SOCKSTATS::ullTruncated, true},
    {"accepted", &S_SOCKSTATS::ullAccepted, false},
    {"ended", &S_SOCKSTATS::ullEnded, false},
    {"accept_failed", &S_SOCKSTATS::ullAcceptFailed, true},
};

void AddStats(S_SOCKSTATS& total, const S_SOCKSTATS& part)
{
    for (const StatField& f : kStatFields)
        total.*f.field += part.*f.field;
}

bool DropsMoved(const S_SOCKSTATS& earlier, const S_SOCKSTATS& later)
{
    for (const StatField& f : kStatFields) {
        // Inequality also catches a count that wrapped past 2^64.
        if (f.bDrop && later.*f.field != earlier.*f.field)
            return true;
    }
    return false;
}

S_SOCKSTATS StatsCounters::Snapshot() const
{
    S_SOCKSTATS stats{};
    // Each count is loaded on its own, so while a writer runs the copy may mix moments, such as a
    // message counted whose bytes are not yet.
    for (int i = 0; i < kStatCount; ++i)
        stats.*kStatFields[i].field = Get(static_cast<Stat>(i));
    return stats;
}

}  // namespace socketlib
