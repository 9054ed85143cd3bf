#pragma once

/// @file
/// socketlib::SplitCollector, the split messages of both packet receivers.

#include <socketlib/wire/WireTypes.h>
#include <socketlib/wire/AllocZeroed.h>
#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/SocketStats.h>

#include <cstddef>

namespace socketlib {

/// The limits that every packet keeps; a receiver refuses a packet that breaks them: an index
/// above the count, more than PACK_MAX_DATA data bytes, a split packet numbered 0 (so also a
/// split packet with a count of 0).
inline bool BreaksPacketLimits(const S_INFOPACK_ZN& head)
{
    return head.wPackIndex > head.wPackCount || head.dwDataLen > DWORD{PACK_MAX_DATA} ||
           (head.bySplit != 0 && head.wPackIndex == 0);
}

/// The split message under collection, for both packet receivers. It owns the assembly buffer
/// and belongs to the receiver's thread.
///
/// Order. A message is collected only from its packets 1 to n in order: each packet after the
/// first has the next index and the count, data type and sender (dwSenderIP) of packet 1. Any
/// other split packet ends the message under collection, which is dropped; a packet 1 always
/// starts a new one. Packets carry no message number, so two messages of the same count, data
/// type and sender that lose packets where they meet still cannot be told apart.
///
/// Counting. Each message lost counts one drop in SplitDropped, not one a packet. A message is
/// known by its count, data type and sender: the collector remembers the last kRemembered
/// messages that it dropped, and passes over their later packets without counting them again,
/// until a message's last index or a new packet 1 with its count, data type and sender. So a
/// message that loses a packet is counted once, when the next packet shows the gap; a packet
/// that starts no message (its packet 1 was lost) counts once for its message; and two senders'
/// messages interleaved count one drop each.
///
/// Memory. The buffer holds what has arrived, never what a header claims: it grows as packets
/// come, at least doubling each time, to at most the count's packets and the host's limit, so a
/// long message costs a few resizes (a large block is remapped, not copied). It is kept for the
/// next message up to kMaxKeptBuffer, as the frame reader keeps its own. A message longer than
/// the limit is dropped once its bytes pass it, counted in FrameTooLong, with the bytes
/// collected in BytesDropped; a message whose buffer cannot grow is dropped and counted in
/// SplitDropped. The rest of either is passed over as the rest of a lost message is.
///
/// Layout. The packet TCP receiver puts each packet's data right behind the last one's; the
/// multicast receiver gives each packet a slot of PACK_MAX_DATA bytes, the rest of a short
/// slot zero. For the packets that the packet writer cuts the two are the same; with slots,
/// the length delivered is still the sum of the packets' data.
class SOCKETLIB_API SplitCollector {
public:
    /// Where each packet's data goes: behind the last one's (packet TCP) or in a slot of
    /// its own (multicast).
    enum class Layout {
        kPacked,  ///< one behind the other
        kSlots    ///< packet i at (i - 1) x PACK_MAX_DATA
    };

    static constexpr DWORD kDefaultMaxMessageLength = 64u * 1024 * 1024;  ///< the default limit
    static constexpr std::size_t kMaxKeptBuffer = 16u * 1024 * 1024;      ///< kept up to this
    static constexpr int kRemembered = 4;  ///< dropped messages whose packets are passed over

    /// The counts go to counters, which must outlive the collector; pResize takes, grows and
    /// shrinks the buffer (tests pass a failing one).
    SplitCollector(Layout layout, StatsCounters& counters, ResizeFn pResize = Resize);
    ~SplitCollector();  ///< Frees the buffer.
    SplitCollector(const SplitCollector&) = delete;
    SplitCollector& operator=(const SplitCollector&) = delete;

    /// One split packet within the packet limits. True when it completes a message: Data()
    /// and Length() hold it until Delivered() is called.
    bool Take(const S_INFOPACK_ZN& head, const BYTE* pData);
    /// The message that Take completed has been handed over.
    void Delivered();
    /// Forgets everything, the buffer included, and counts nothing.
    void Reset();

    /// Largest message (split or not) that the receiver delivers; longer ones are dropped.
    void SetMaxMessageLength(DWORD dwMaxLen) { m_dwMaxLen = dwMaxLen; }
    /// The limit that SetMaxMessageLength set.
    DWORD GetMaxMessageLength() const { return m_dwMaxLen; }
    /// Whether a single-packet message of dwDataLen bytes is over the limit; if so it is
    /// counted as dropped.
    bool DropsSingle(DWORD dwDataLen) { return dwDataLen > m_dwMaxLen && CountDropped(dwDataLen); }

    /// A message is under collection (or was just completed by Take).
    bool Collecting() const { return m_bCollecting; }
    /// The last split packet taken was passed over, and was not its message's last.
    bool PassingOver() const { return m_bPassingOver; }
    /// The buffer: the message collected from its start.
    BYTE* Data() const { return m_pBuf; }
    /// Data bytes collected for the message (0 when none is).
    DWORD Length() const { return m_dwLen; }
    /// Bytes of the buffer, kept between messages.
    std::size_t Capacity() const { return m_nCapacity; }

private:
    // What tells messages apart: count, data type and sender.
    struct Key {
        WORD wCount;
        WORD wType;
        DWORD dwSender;
        bool operator==(const Key& other) const
        {
            return wCount == other.wCount && wType == other.wType && dwSender == other.dwSender;
        }
    };
    static Key KeyOf(const S_INFOPACK_ZN& head)
    {
        return Key{head.wPackCount, head.wDataType, head.dwSenderIP};
    }

    bool CountDropped(DWORD dwDataLen);  // a single-packet message over the limit: true
    bool Append(const S_INFOPACK_ZN& head, const BYTE* pData);
    bool Grow(std::size_t nNeed, WORD wPackCount);
    void DropCollected(const S_INFOPACK_ZN& head);
    void PassOver(const S_INFOPACK_ZN& head);
    void Remember(const Key& key);
    void Forget(const Key& key);
    bool Remembered(const Key& key) const;
    void Idle();

    Layout m_layout;
    StatsCounters& m_counters;
    ResizeFn m_pResize;
    DWORD m_dwMaxLen = kDefaultMaxMessageLength;
    bool m_bCollecting = false;
    bool m_bPassingOver = false;
    Key m_key = {};    // of the message collected
    WORD m_wNext = 0;  // the index that continues it
    // Messages dropped whose later packets are passed over, oldest first.
    Key m_lost[kRemembered] = {};
    int m_nLost = 0;
    BYTE* m_pBuf = nullptr;
    std::size_t m_nCapacity = 0;
    std::size_t m_nEnd = 0;  // bytes of the buffer written, slot gaps included
    DWORD m_dwLen = 0;
};

}  // namespace socketlib
