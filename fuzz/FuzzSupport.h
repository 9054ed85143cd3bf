#pragma once

// What the fuzz targets share: a cursor over the fuzzer's input, an allocation seam whose
// chosen allocations fail, and a byte source that plays back a stream in reads whose sizes
// the input chooses. Every check that fails traps, so libFuzzer records the input.

#include <socketlib/platform/Types.h>
#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/MessageSink.h>
#include <socketlib/wire/PacketTransport.h>
#include <socketlib/wire/PacketWriter.h>
#include <socketlib/wire/SocketStats.h>
#include <socketlib/wire/SplitCollector.h>

#include "support/PushedRead.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#if defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    include <sanitizer/asan_interface.h>
#    define SOCKETLIB_FUZZ_ASAN 1
#  endif
#endif

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      __builtin_trap();                                                                   \
    }                                                                                     \
  } while (0)

namespace fuzz {

using Bytes = std::vector<BYTE>;

// Reads the fuzzer's bytes front to back; past the end every value is 0.
class Input {
public:
    Input(const std::uint8_t* pData, std::size_t nSize) : m_p(pData), m_nLeft(nSize) {}

    std::size_t Left() const { return m_nLeft; }
    BYTE Byte()
    {
        if (m_nLeft == 0)
            return 0;
        --m_nLeft;
        return *m_p++;
    }
    WORD Le16()
    {
        const WORD lo = Byte();
        return static_cast<WORD>(lo | (Byte() << 8));
    }
    DWORD Le24()
    {
        const DWORD lo = Le16();
        return lo | (DWORD{Byte()} << 16);
    }
    // At most n bytes, appended to out: fewer when the input ends first.
    void TakeInto(Bytes& out, std::size_t n)
    {
        n = std::min(n, m_nLeft);
        out.insert(out.end(), m_p, m_p + n);
        m_p += n;
        m_nLeft -= n;
    }
    Bytes Take(std::size_t n)
    {
        Bytes bytes;
        TakeInto(bytes, n);
        return bytes;
    }

private:
    const std::uint8_t* m_p;
    std::size_t m_nLeft;
};

// n bytes of a pattern drawn from a seed, appended to out, for messages longer than the
// input could carry: bytes of one block drawn at random once, from a place that the seed
// picks, the block repeating past its end. Streams of 256 KiB are made all the time, and
// drawn byte by byte they cost more than the reading of them.
inline void AppendPattern(Bytes& out, std::size_t n, BYTE bySeed)
{
    static const Bytes block = [] {
        Bytes bytes(std::size_t{1} << 17);
        std::uint32_t x = 0x9E3779B9u;
        for (BYTE& b : bytes) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<BYTE>(x >> 24);
        }
        return bytes;
    }();
    std::size_t nPos = bySeed * std::size_t{509};
    out.reserve(out.size() + n);
    while (n > 0) {
        const std::size_t nChunk = std::min(n, block.size() - nPos);
        const auto from = block.begin() + static_cast<std::ptrdiff_t>(nPos);
        out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(nChunk));
        n -= nChunk;
        nPos = 0;
    }
}
inline Bytes Pattern(std::size_t n, BYTE bySeed)
{
    Bytes bytes;
    AppendPattern(bytes, n, bySeed);
    return bytes;
}

// The readers' allocation seam, failing the allocations whose numbers (from 0, in the order
// asked for since Reset) are set in a mask. It keeps the size of every allocation asked for,
// so that a target can hold a reader to what it may take.
//
// A target may also name the most that a reader could ever write into one block, given the
// input (a reassembly buffer never holds more than the bytes that arrived, or than a slot for
// each datagram; a reader's own buffer of fixed size is never cut): a larger block is then
// cut to that much. AddressSanitizer still watches every byte that could be reached, and a
// hostile 16-bit packet count does not cost a 195 MB block, and its poisoning, at every
// input.
struct FaultyAlloc {
    static inline std::uint64_t s_failMask = 0;
    static inline unsigned s_next = 0;
    static inline std::vector<std::size_t> s_sizes;  // of every allocation asked for
    static inline std::size_t s_nAllocated = 0;      // bytes of the blocks handed out
    static inline std::size_t s_nReachable = SIZE_MAX;

    static void Reset(std::uint64_t failMask, std::size_t nReachable = SIZE_MAX)
    {
        s_failMask = failMask;
        s_next = 0;
        s_sizes.clear();
        s_nAllocated = 0;
        s_nReachable = nReachable;
    }
    static bool Fails(unsigned nIndex) { return nIndex < 64 && ((s_failMask >> nIndex) & 1) != 0; }
    static void* Alloc(std::size_t nBytes)
    {
        s_sizes.push_back(nBytes);
        if (Fails(s_next++))
            return nullptr;
        nBytes = std::max<std::size_t>(std::min(nBytes, s_nReachable), 1);
        s_nAllocated += nBytes;
        return std::calloc(nBytes, 1);
    }
    // The frame reader's resize of its buffer, numbered and failed as the allocations are.
    static void* Resize(void* p, std::size_t nBytes)
    {
        s_sizes.push_back(nBytes);
        if (Fails(s_next++))
            return nullptr;
        nBytes = std::max<std::size_t>(nBytes, 1);
        s_nAllocated += nBytes;
        return std::realloc(p, nBytes);
    }
};

// What one input of a stream target may cost, however small its reads, many its failures or
// large its asks: at most kMaxReads reads (fewer for a short stream), of a stream no longer
// than they can carry and than kMaxStream, and kMaxAllocated bytes of blocks for the
// readers. Each read costs about a microsecond under the sanitizers, and each block a few
// microseconds for every 8 KiB; a run ends when a bound is reached, and what is checked at
// the end takes the bytes that arrived by then.
constexpr std::size_t kMaxReads = 1u << 10;
constexpr std::size_t kMaxStream = 1u << 18;
constexpr std::size_t kMaxAllocated = 4u << 20;

// What one read returned: SOCKET_ERROR, or the bytes (none for a closed peer).
struct ReadResult {
    bool bCalled = false;
    int nResult = 0;
    Bytes bytes;
};

// How the input spells one read: 0xFF a failed read, 0xFE a read of 0 (a closed peer),
// below 0xC0 a read of at most 1 to 192 bytes, else at most 1 KiB to 62 KiB.
inline int ReadStep(BYTE b)
{
    if (b == 0xFF)
        return SOCKET_ERROR;
    if (b == 0xFE)
        return 0;
    if (b < 0xC0)
        return b + 1;
    return (b - 0xBF) * 1024;
}

// Plays back a stream in reads. The stream is a list of segments: bytes handed out over as
// many reads as the script of read sizes makes of them (a read never crosses into the next
// segment), a segment handed out in exactly one read, or a bare read result. The script
// repeats when it runs out; without sizes in it every read takes all it may.
//
// Before copying it requires the whole span it was given to be the reader's own memory, so
// a reader that asks for more room than it has is caught even when the read is short.
class ScriptedStream {
public:
    explicit ScriptedStream(Bytes script) : m_script(std::move(script))
    {
        m_bAnySize =
            std::any_of(m_script.begin(), m_script.end(), [](BYTE b) { return ReadStep(b) > 0; });
    }

    void PushBytes(Bytes bytes)
    {
        m_nTotal += bytes.size();
        if (!bytes.empty())
            m_segments.push_back(Segment{std::move(bytes), 0, Kind::kStream});
    }
    void PushOneRead(Bytes bytes)
    {
        m_nTotal += bytes.size();
        m_segments.push_back(Segment{std::move(bytes), 0, Kind::kOneRead});
    }
    void PushResult(int nResult) { m_segments.push_back(Segment{{}, nResult, Kind::kResult}); }

    bool Done() const { return m_segments.empty(); }
    // The most that nReads reads of at most nMaxRead bytes each can hand out of a stream
    // segment under this script: a stream longer than that is never read to its end.
    std::size_t Reach(std::size_t nReads, std::size_t nMaxRead) const
    {
        if (!m_bAnySize)
            return nReads * nMaxRead;
        std::size_t nPerRound = 0;
        for (BYTE b : m_script)
            nPerRound += std::min(static_cast<std::size_t>(std::max(ReadStep(b), 0)), nMaxRead);
        return (nReads + m_script.size() - 1) / m_script.size() * nPerRound;
    }
    // Bytes pushed, and so to be handed out.
    std::size_t Total() const { return m_nTotal; }
    // Bytes handed out so far.
    std::size_t Delivered() const { return m_nDelivered; }
    // Some read of the stream fails (only a script with sizes in it is played).
    bool ScriptHasFailures() const
    {
        return m_bAnySize && std::any_of(m_script.begin(), m_script.end(),
                                         [](BYTE b) { return ReadStep(b) == SOCKET_ERROR; });
    }
    // What the read of the last notification returned, if it read; ClearLast readies the
    // record for the next one (its storage is kept: a record is made at every read).
    const ReadResult& Last() const { return m_last; }
    void ClearLast()
    {
        m_last.bCalled = false;
        m_last.nResult = 0;
        m_last.bytes.clear();
    }

    virtual ~ScriptedStream() = default;

    // One read of at most nLen bytes into pBuf: a count, 0 or SOCKET_ERROR.
    virtual int Read(BYTE* pBuf, int nLen)
    {
        FUZZ_CHECK(!m_last.bCalled);  // one read for each notification
        FUZZ_CHECK(nLen >= 0);
        RequireOwnMemory(pBuf, nLen);
        m_last.bCalled = true;
        m_last.nResult = Next(pBuf, nLen);
        if (m_last.nResult > 0) {
            m_last.bytes.assign(pBuf, pBuf + m_last.nResult);
            m_nDelivered += static_cast<std::size_t>(m_last.nResult);
        }
        return m_last.nResult;
    }

private:
    enum class Kind { kStream, kOneRead, kResult };
    struct Segment {
        Bytes bytes;
        int nResult;
        Kind kind;
    };

    static void RequireOwnMemory(BYTE* pBuf, int nLen)
    {
        if (nLen == 0)
            return;
#if defined(SOCKETLIB_FUZZ_ASAN)
        FUZZ_CHECK(__asan_region_is_poisoned(pBuf, static_cast<std::size_t>(nLen)) == nullptr);
#else
        std::memset(pBuf, 0xEE, static_cast<std::size_t>(nLen));
#endif
    }

    int Next(BYTE* pBuf, int nLen)
    {
        if (m_segments.empty())
            return 0;
        Segment& segment = m_segments.front();
        if (segment.kind == Kind::kResult) {
            const int nResult = segment.nResult;
            m_segments.pop_front();
            return nResult;
        }
        std::size_t nTake = std::min(segment.bytes.size() - m_nOffset, std::size_t(nLen));
        if (segment.kind == Kind::kStream && m_bAnySize) {
            const int nStep = ReadStep(m_script[m_nStep]);
            m_nStep = (m_nStep + 1) % m_script.size();
            if (nStep <= 0)
                return nStep;
            nTake = std::min(nTake, static_cast<std::size_t>(nStep));
        } else if (segment.kind == Kind::kOneRead) {
            FUZZ_CHECK(nTake == segment.bytes.size());  // the whole segment fits the read
        }
        std::memcpy(pBuf, segment.bytes.data() + m_nOffset, nTake);
        m_nOffset += nTake;
        if (m_nOffset == segment.bytes.size()) {
            m_segments.pop_front();
            m_nOffset = 0;
        }
        return static_cast<int>(nTake);
    }

    Bytes m_script;
    bool m_bAnySize = false;
    std::size_t m_nStep = 0;
    std::deque<Segment> m_segments;
    std::size_t m_nOffset = 0;  // into the front segment
    std::size_t m_nTotal = 0;
    std::size_t m_nDelivered = 0;
    ReadResult m_last;
};

// A script as the targets take it from the input: a count byte, then that many steps.
inline Bytes TakeScript(Input& in) { return in.Take(in.Byte()); }

// The longest stream worth building for source, whose reads ask for at most nMaxRead bytes.
inline std::size_t StreamBound(const ScriptedStream& source, std::size_t nMaxRead)
{
    return std::min(kMaxStream, source.Reach(kMaxReads, nMaxRead));
}

// Whether a stream target makes read nCall (from 0) of source: within the bounds, and some
// of the stream is left.
inline bool KeepReading(std::size_t nCall, const ScriptedStream& source)
{
    return nCall < std::min(8 * source.Total() + 256, kMaxReads) && !source.Done() &&
           FaultyAlloc::s_nAllocated < kMaxAllocated;
}

// One message as a stream reader handed it over.
struct Delivery {
    WORD wDataType;
    Bytes data;
    bool operator==(const Delivery& other) const
    {
        return wDataType == other.wDataType && data == other.data;
    }
};

// Messages in the order handed over. Clear keeps the storage of each message for the next
// ones: under AddressSanitizer a block taken, and filled, for every message cost more than
// the copy into it.
class Deliveries {
public:
    void Add(WORD wDataType, const BYTE* pData, std::size_t nLen)
    {
        if (m_nCount == m_items.size())
            m_items.emplace_back();
        Delivery& item = m_items[m_nCount++];
        item.wDataType = wDataType;
        item.data.assign(pData, pData + nLen);
    }
    void Clear() { m_nCount = 0; }
    std::size_t size() const { return m_nCount; }
    const Delivery* begin() const { return m_items.data(); }
    const Delivery* end() const { return m_items.data() + m_nCount; }
    bool operator==(const Deliveries& other) const
    {
        return std::equal(begin(), end(), other.begin(), other.end());
    }

private:
    std::vector<Delivery> m_items;
    std::size_t m_nCount = 0;  // the first m_nCount of m_items
};

// Receives for a stream reader under test (FrameReader or PacketStreamReader) fed from
// source: records what each notification delivers, after the target's own checks of where
// and how long each message may be (Check), and destroys the reader from inside the handler
// at every nDestroyEvery-th delivery, as a host may.
template <class StreamReader>
class CheckingSink : public socketlib::MessageSink {
public:
    CheckingSink(const ScriptedStream& source, unsigned nDestroyEvery)
        : m_source(source),
          m_nDestroyEvery(nDestroyEvery)
    {
    }

    void Attach(StreamReader* pReader)
    {
        m_pReader = pReader;
        m_nArrivedBefore = m_source.Delivered();
    }
    StreamReader* Reader() const { return m_pReader; }
    std::size_t ArrivedSinceAttach() const { return m_source.Delivered() - m_nArrivedBefore; }

    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        FUZZ_CHECK(m_pReader != nullptr);  // nothing is delivered by a destroyed reader
        Check(*m_pReader, dwDataLen, pData);
        m_call.Add(wDataType, pData, dwDataLen);
        if (m_nDestroyEvery != 0 && ++m_nCount % m_nDestroyEvery == 0) {
            delete m_pReader;
            m_pReader = nullptr;
            return false;
        }
        return true;
    }

    // What this notification delivered; ClearCall readies the record for the next one.
    const Deliveries& Call() const { return m_call; }
    void ClearCall() { m_call.Clear(); }

protected:
    virtual void Check(const StreamReader& reader, DWORD dwDataLen, const BYTE* pData) const = 0;

private:
    const ScriptedStream& m_source;
    unsigned m_nDestroyEvery;
    unsigned m_nCount = 0;
    StreamReader* m_pReader = nullptr;
    std::size_t m_nArrivedBefore = 0;
    Deliveries m_call;  // what this notification delivered
};

// A reader whose buffer could not be had never reads: it is given one notification, which
// must leave the source alone, and destroyed. False, and nothing done, for a reader with a
// buffer or one that gave it back to a pool (bGaveBack), whose next read takes one again.
template <class StreamReader>
bool RetireUnbuffered(StreamReader* pReader, ScriptedStream& source, socketlib::MessageSink& sink,
                      bool bGaveBack)
{
    if (pReader->m_pRecvBuf != nullptr || bGaveBack)
        return false;
    testing_support::ReadOnce(*pReader, source, sink);
    FUZZ_CHECK(!source.Last().bCalled);
    delete pReader;
    return true;
}

// The split-message rules of both packet receivers, written plainly: a message is collected
// from a packet 1 on, each later packet having the next index and packet 1's count, data type
// and sender, and is complete at its last index; any other split packet ends it. Each message
// lost counts one drop: the last kRemembered messages dropped (count, data type, sender) have
// their later packets passed over uncounted, until their last index or a new packet 1 of
// theirs. The buffer grows only as the packets that arrived need, at least doubling, within
// the count's packets and the limit; each resize is checked against the allocation seam's
// record and fails where the seam says. Data lie in slots of PACK_MAX_DATA bytes (multicast)
// or one behind the other (TCP).
class SplitModel {
public:
    SplitModel(bool bSlots, DWORD dwLimit, unsigned nAlloc)
        : m_bSlots(bSlots),
          m_dwLimit(dwLimit),
          m_nAlloc(nAlloc)
    {
    }

    // A single-packet message: false, counted, when it is over the limit.
    bool TakeSingle(DWORD dwDataLen)
    {
        if (dwDataLen <= m_dwLimit)
            return true;
        ++counts[socketlib::Stat::FrameTooLong];
        counts[socketlib::Stat::BytesDropped] += dwDataLen;
        return false;
    }

    // A split packet within the packet limits; true when it completes the message, which
    // Message() then holds until the next packet.
    bool Take(const S_INFOPACK_ZN& head, const BYTE* pData)
    {
        using socketlib::Stat;
        const Key key{head.wPackCount, head.wDataType, head.dwSenderIP};
        if (!(m_bOpen && head.wPackIndex == m_wNext && key == m_key)) {
            if (m_bOpen) {
                ++counts[Stat::SplitDropped];
                Lose(m_key);
                Close();
            }
            if (head.wPackIndex != 1) {
                if (!Lost(key)) {
                    ++counts[Stat::SplitDropped];
                    Lose(key);
                }
                PassOver(head);
                return false;
            }
            Found(key);
            m_bOpen = true;
            m_key = key;
            m_wNext = 1;
        }
        const std::size_t nOffset =
            m_bSlots ? std::size_t{head.wPackIndex - 1u} * PACK_MAX_DATA : m_msg.size();
        const std::size_t nEnd = nOffset + head.dwDataLen;
        if (nEnd > m_dwLimit) {
            ++counts[Stat::FrameTooLong];
            counts[Stat::BytesDropped] += m_msg.size() + head.dwDataLen;
            DropOpen(head);
            return false;
        }
        if (nEnd > m_nCapacity || !m_bBuffer) {
            const std::size_t nNew =
                std::min({std::max(nEnd, 2 * m_nCapacity),
                          std::size_t{head.wPackCount} * PACK_MAX_DATA, std::size_t{m_dwLimit}});
            const unsigned nIndex = m_nAlloc++;
            FUZZ_CHECK(nIndex < FaultyAlloc::s_sizes.size());
            FUZZ_CHECK(FaultyAlloc::s_sizes[nIndex] == nNew);
            if (FaultyAlloc::Fails(nIndex)) {
                ++counts[Stat::SplitDropped];
                DropOpen(head);
                return false;
            }
            m_nCapacity = nNew;
            m_bBuffer = true;
        }
        m_laid.resize(nOffset, 0);  // what a short slot does not fill stays zero
        m_laid.insert(m_laid.end(), pData, pData + head.dwDataLen);
        m_msg.insert(m_msg.end(), pData, pData + head.dwDataLen);
        ++m_wNext;
        if (head.wPackIndex != head.wPackCount)
            return false;
        m_laid.resize(m_msg.size());
        m_complete = m_laid;
        Close();
        return true;
    }

    // The message that Take completed: the first bytes of the buffer, as long as the data
    // collected.
    const Bytes& Message() const { return m_complete; }
    unsigned NextAlloc() const { return m_nAlloc; }
    bool Collecting() const { return m_bOpen; }
    DWORD Length() const { return static_cast<DWORD>(m_msg.size()); }

    std::map<socketlib::Stat, ULONGLONG> counts;

private:
    struct Key {
        WORD wCount;
        WORD wType;
        DWORD dwSender;
        bool operator==(const Key& o) const
        {
            return wCount == o.wCount && wType == o.wType && dwSender == o.dwSender;
        }
    };

    void Close()
    {
        m_bOpen = false;
        m_laid.clear();
        m_msg.clear();
        if (m_nCapacity > socketlib::SplitCollector::kMaxKeptBuffer) {
            m_nCapacity = 0;
            m_bBuffer = false;
        }
    }
    void DropOpen(const S_INFOPACK_ZN& head)
    {
        Lose(m_key);
        Close();
        PassOver(head);
    }
    void PassOver(const S_INFOPACK_ZN& head)
    {
        if (head.wPackIndex == head.wPackCount)
            Found(Key{head.wPackCount, head.wDataType, head.dwSenderIP});
    }
    void Lose(const Key& key)
    {
        if (Lost(key))
            return;
        m_lost.push_back(key);
        if (m_lost.size() > std::size_t{socketlib::SplitCollector::kRemembered})
            m_lost.erase(m_lost.begin());
    }
    void Found(const Key& key)
    {
        m_lost.erase(std::remove(m_lost.begin(), m_lost.end(), key), m_lost.end());
    }
    bool Lost(const Key& key) const
    {
        return std::find(m_lost.begin(), m_lost.end(), key) != m_lost.end();
    }

    bool m_bSlots;
    DWORD m_dwLimit;
    unsigned m_nAlloc;
    bool m_bOpen = false;
    Key m_key{};
    WORD m_wNext = 0;
    Bytes m_laid;  // the buffer as the receiver lays it out
    Bytes m_msg;   // the data collected, one behind the other
    Bytes m_complete;
    std::size_t m_nCapacity = 0;
    bool m_bBuffer = false;
    std::vector<Key> m_lost;
};

// A transport for the library's packetiser that keeps each packet it is handed.
class CapturingTransport : public socketlib::PacketTransport {
public:
    explicit CapturingTransport(BYTE byPackType) : m_byPackType(byPackType) {}
    std::vector<Bytes> m_packets;
    DWORD m_dwSenderIP = 0;

protected:
    int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) override
    {
        Bytes packet(head, head + PACK_HEAD_SIZE);
        packet.insert(packet.end(), pData, pData + dwDataLen);
        m_packets.push_back(std::move(packet));
        return static_cast<int>(dwDataLen);
    }
    BYTE PackType() const override { return m_byPackType; }
    DWORD SenderIP() const override { return m_dwSenderIP; }

private:
    BYTE m_byPackType;
};

// Messages sent and the packets that arrive of them, as the input spells them: up to 8
// messages, each a length (up to 8 packets), a data type byte and a sender, cut by the
// library's packetiser, each message with a data type of its own; then up to nMaxPackets
// picks of a message and one of its packets, so that packets are lost, repeated, reordered
// and interleaved at will. Fills sent with (data type, bytes) of each message.
inline std::vector<Bytes> PickedPackets(Input& in, BYTE byPackType, std::size_t nMaxPackets,
                                        std::vector<std::pair<WORD, Bytes>>& sent)
{
    std::vector<std::vector<Bytes>> packets;
    const std::size_t nMessages = in.Byte() % 8 + 1;
    for (std::size_t i = 0; i < nMessages; ++i) {
        CapturingTransport sender(byPackType);
        const std::size_t nLen = in.Le16() * std::size_t{8} % (8 * std::size_t{PACK_MAX_DATA} + 1);
        const WORD wType = static_cast<WORD>(in.Byte() << 8 | i);
        sender.m_dwSenderIP = in.Byte() % 3;
        Bytes msg = Pattern(nLen, static_cast<BYTE>(i));
        socketlib::WriteMessage(sender, static_cast<DWORD>(nLen), msg.data(), wType);
        sent.emplace_back(wType, std::move(msg));
        packets.push_back(std::move(sender.m_packets));
    }
    std::vector<Bytes> picked;
    while (in.Left() > 0 && picked.size() < nMaxPackets) {
        const std::vector<Bytes>& of = packets[in.Byte() % nMessages];
        picked.push_back(of[in.Byte() % of.size()]);
    }
    return picked;
}

// Whether a delivered message is one of those sent, whole, with its data type.
inline bool OneOfSent(const std::vector<std::pair<WORD, Bytes>>& sent, WORD wDataType,
                      const Bytes& data)
{
    return std::find(sent.begin(), sent.end(), std::make_pair(wDataType, data)) != sent.end();
}

}  // namespace fuzz
