#pragma once

// Scripted transports for the wire tests: a source that plays back reads, a sink that
// keeps what it is handed, and a few ways to build bytes.

#include <socketlib/platform/Types.h>
#include <socketlib/wire/AllocZeroed.h>
#include <socketlib/wire/ByteSource.h>
#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/MessageSink.h>

#include "support/Bytes.h"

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
class ScriptedSource : public socketlib::ByteSource {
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

    int Read(BYTE* pBuf, int nLen) override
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
};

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
};

}  // namespace wiretest
