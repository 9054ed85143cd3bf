#pragma once

// Scripted transports for the wire tests: a source that plays back reads, a sink that
// keeps what it is handed, and a few ways to build bytes.

#include <socketlib/platform/Types.h>
#include <socketlib/wire/AllocZeroed.h>
#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/MessageSink.h>

#include "support/Bytes.h"
#include "support/PushedRead.h"
#include "support/RecordingPool.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <set>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#  define WIRETEST_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define WIRETEST_ASAN 1
#  endif
#endif
#if defined(WIRETEST_ASAN)
#  include <sanitizer/asan_interface.h>
#endif

#include <gtest/gtest.h>

namespace wiretest {

using testing_support::Bytes;
using testing_support::Concat;
// The readers here are fed streams cut, dropped and taken up again at any byte: their test
// data must never hold a header by chance.
using testing_support::HeaderFreePattern;
using testing_support::Message;

// Plays back a script of reads. A step is either bytes, taken as a stream (a step longer
// than a read is handed out over several reads), or a bare result (0, SOCKET_ERROR).
// Before copying, it requires the whole span it was asked for to be the reader's own memory
// (under AddressSanitizer, which sees every byte of it), so a reader that asks for more than
// its buffer holds is caught even when the read is short.
class ScriptedSource {
public:
    void Push(const Bytes& bytes) { m_steps.push_back(Step{bytes, 0, false}); }
    void PushResult(int nResult) { m_steps.push_back(Step{{}, nResult, true}); }
    // Queues bytes as reads of at most nChunk bytes each.
    void PushChunked(const Bytes& bytes, std::size_t nChunk)
    {
        for (std::size_t i = 0; i < bytes.size(); i += nChunk) {
            const std::size_t n = bytes.size() - i < nChunk ? bytes.size() - i : nChunk;
            Push(Bytes(bytes.begin() + i, bytes.begin() + i + n));
        }
    }
    bool Empty() const { return m_steps.empty(); }
    // Queues one read of a table of reads: bytes, or a failed read for an empty entry.
    void PushRead(const Bytes& bytes)
    {
        if (bytes.empty())
            PushResult(SOCKET_ERROR);
        else
            Push(bytes);
    }

    virtual ~ScriptedSource() = default;

    // One read of at most nLen bytes into pBuf: a count, 0 or SOCKET_ERROR.
    virtual int Read(BYTE* pBuf, int nLen)
    {
        ++m_nReads;
        m_asked.push_back(nLen);
        RequireOwnMemory(pBuf, nLen);
        if (m_steps.empty())
            return SOCKET_ERROR;
        Step& step = m_steps.front();
        if (step.bResult) {
            const int nResult = step.nResult;
            m_steps.pop_front();
            return nResult;
        }
        const std::size_t nTake =
            step.bytes.size() < static_cast<std::size_t>(nLen) ? step.bytes.size() : nLen;
        if (nTake > 0)
            std::memcpy(pBuf, step.bytes.data(), nTake);
        step.bytes.erase(step.bytes.begin(), step.bytes.begin() + nTake);
        if (step.bytes.empty())
            m_steps.pop_front();
        return static_cast<int>(nTake);
    }

    int m_nReads = 0;
    std::vector<int> m_asked;  // nLen of every read

private:
    struct Step {
        Bytes bytes;
        int nResult;
        bool bResult;
    };

    // Without AddressSanitizer the span's two ends are written, which a wild length would
    // still make crash; a reader's long asks are not filled byte by byte in every build.
    static void RequireOwnMemory(BYTE* pBuf, int nLen)
    {
        if (nLen <= 0)
            return;
#if defined(WIRETEST_ASAN)
        ASSERT_EQ(__asan_region_is_poisoned(pBuf, static_cast<std::size_t>(nLen)), nullptr);
#else
        pBuf[0] = 0xEE;
        pBuf[nLen - 1] = 0xEE;
#endif
    }
    std::deque<Step> m_steps;
};

// Bytes nFrom up to nTo (at most the end) of bytes.
inline Bytes Slice(const Bytes& bytes, std::size_t nFrom, std::size_t nTo)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(nFrom),
                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(nTo, bytes.size())));
}

// Keeps a copy of every message it is handed. After m_nStopAfter messages it reports the
// reader gone, as an endpoint does whose handler destroyed it.
class CapturingSink : public socketlib::MessageSink {
public:
    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        m_messages.push_back(Message{wDataType, Bytes(pData, pData + dwDataLen), 0, pData});
        return m_messages.size() != m_nStopAfter;
    }
    std::vector<Message> m_messages;
    std::size_t m_nStopAfter = 0;  // 0: never
};

// A packet: its encoded header, then its data.
inline Bytes Packet(BYTE bySplit, WORD wDataType, WORD wPackCount, WORD wPackIndex,
                    const Bytes& data, BYTE byPackType = PACKTYPE_TCP, DWORD dwSenderIP = 0)
{
    Bytes packet(PACK_HEAD_SIZE);
    socketlib::EncodeInfoPack(S_INFOPACK_ZN{byPackType, bySplit, wDataType, wPackCount, wPackIndex,
                                            static_cast<DWORD>(data.size()), dwSenderIP},
                              packet.data());
    packet.insert(packet.end(), data.begin(), data.end());
    return packet;
}

// A split message cut as the packet writer cuts it: full packets, then a short last one of
// nTail bytes. P(i) is its packet i (from 1), optionally with another data type.
struct Split {
    Bytes msg;
    WORD wType;
    WORD wCount;
    BYTE byPackType;

    Split(WORD wCount_, WORD wType_, BYTE bySeed, std::size_t nTail, BYTE byPackType_)
        : msg(HeaderFreePattern((wCount_ - 1) * std::size_t{PACK_MAX_DATA} + nTail, bySeed)),
          wType(wType_),
          wCount(wCount_),
          byPackType(byPackType_)
    {
    }
    Bytes Data(WORD wIndex) const
    {
        const std::size_t nBegin = (wIndex - 1) * std::size_t{PACK_MAX_DATA};
        const std::size_t nEnd = std::min(msg.size(), nBegin + PACK_MAX_DATA);
        return Bytes(msg.begin() + nBegin, msg.begin() + nEnd);
    }
    Bytes P(WORD wIndex, WORD wOtherType = 0) const
    {
        return Packet(1, wOtherType != 0 ? wOtherType : wType, wCount, wIndex, Data(wIndex),
                      byPackType);
    }
    // Packet wIndex with a header of another count or sender.
    Bytes PWith(WORD wIndex, WORD wOtherCount, DWORD dwSenderIP) const
    {
        return Packet(1, wType, wOtherCount, wIndex, Data(wIndex), byPackType, dwSenderIP);
    }
};

// Split packets in order of arrival -> the messages delivered (data, data type) and the
// split messages counted as dropped; the same for both packet receivers.
struct SplitOrderCase {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<std::pair<Bytes, WORD>> expected;
    ULONGLONG nDropped;
};

inline std::vector<SplitOrderCase> SplitOrderCases(BYTE byPackType)
{
    // a, b and c are 3-packet messages, d has 2 packets and e 5; w is the whole message
    // behind each loss.
    const Split a(3, 7, 1, 32, byPackType), b(3, 8, 2, 32, byPackType), c(3, 7, 3, 32, byPackType),
        d(2, 7, 5, 100, byPackType), e(5, 6, 6, 32, byPackType), w(3, 9, 4, 32, byPackType);
    auto with = [](std::vector<Bytes> packets, std::initializer_list<Bytes> more) {
        packets.insert(packets.end(), more.begin(), more.end());
        return packets;
    };
    const std::initializer_list<Bytes> whole = {w.P(1), w.P(2), w.P(3)};
    const std::pair<Bytes, WORD> wMsg{w.msg, 9};
    const DWORD other = 0x0B00A8C0;  // another sender
    return {
        {"in order", {a.P(1), a.P(2), a.P(3)}, {{a.msg, 7}}, 0},
        {"exactly one full packet",
         {Packet(1, 6, 1, 1, HeaderFreePattern(PACK_MAX_DATA, 8), byPackType)},
         {{HeaderFreePattern(PACK_MAX_DATA, 8), 6}},
         0},
        {"packet 1 lost", with({a.P(2), a.P(3)}, whole), {wMsg}, 1},
        {"packet 2 lost", with({a.P(1), a.P(3)}, whole), {wMsg}, 1},
        {"packet 3 lost", with({a.P(1), a.P(2)}, whole), {wMsg}, 1},
        {"packets 2 and 3 of one message and packet 1 of the next lost",
         with({a.P(1), b.P(2), b.P(3)}, whole),
         {wMsg},
         2},
        {"a count-5 packet 1, then packet 2 of a count-2 message",
         with({e.P(1), d.P(2)}, whole),
         {wMsg},
         2},
        {"two messages of one sender interleaved",
         with({a.P(1), b.P(1), a.P(2), b.P(2), a.P(3), b.P(3)}, whole),
         {wMsg},
         2},
        {"two senders' messages interleaved",
         with({a.P(1), c.PWith(1, 3, other), a.P(2), c.PWith(2, 3, other), a.P(3),
               c.PWith(3, 3, other)},
              whole),
         {wMsg},
         2},
        {"a repeated packet", with({a.P(1), a.P(2), a.P(2), a.P(3)}, whole), {wMsg}, 1},
        {"a new packet 1 in the middle of a message",
         {e.P(1), e.P(2), e.P(3), a.P(1), a.P(2), a.P(3), e.P(4), e.P(5)},
         {{a.msg, 7}},
         1},
        {"a repeated packet 1 starts the message again",
         {a.P(1), a.P(1), a.P(2), a.P(3)},
         {{a.msg, 7}},
         1},
        {"count changing mid-message",
         with({a.P(1), a.PWith(2, 4, 0), a.PWith(3, 4, 0)}, whole),
         {wMsg},
         2},
        {"data type changing mid-message", with({a.P(1), a.P(2, 100), a.P(3)}, whole), {wMsg}, 2},
        {"sender changing mid-message",
         with({a.P(1), a.PWith(2, 3, other), a.P(3)}, whole),
         {wMsg},
         2},
        {"a single-packet message in between keeps the split one's length",
         {a.P(1), Packet(0, 1, 1, 1, HeaderFreePattern(12, 5), byPackType), a.P(2), a.P(3)},
         {{HeaderFreePattern(12, 5), 1}, {a.msg, 7}},
         0},
    };
}

// An allocator for the readers whose chosen allocations fail; allocations (and the frame
// reader's resizes) are numbered from 0 in the order they are asked for.
struct AllocFaults {
    static inline int s_nCount = 0;
    static inline std::set<int> s_failing;

    static socketlib::AllocZeroedFn Failing(std::set<int> failing)
    {
        s_nCount = 0;
        s_failing = std::move(failing);
        return &Alloc;
    }
    static void* Alloc(std::size_t nBytes)
    {
        return s_failing.count(s_nCount++) != 0 ? nullptr
                                                : std::calloc(nBytes != 0 ? nBytes : 1, 1);
    }
    // A resize of a block, numbered with the allocations.
    static void* Resize(void* p, std::size_t nBytes)
    {
        return s_failing.count(s_nCount++) != 0 ? nullptr
                                                : std::realloc(p, nBytes != 0 ? nBytes : 1);
    }
    static socketlib::ResizeFn FailingResize(std::set<int> failing)
    {
        Failing(std::move(failing));
        return &Resize;
    }
};

using testing_support::RecordingPool;

}  // namespace wiretest
