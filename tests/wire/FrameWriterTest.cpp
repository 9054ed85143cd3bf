#include <socketlib/wire/FrameWriter.h>

#include <socketlib/wire/DataHead.h>

#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

using namespace socketlib;
using wiretest::Bytes;

namespace {

constexpr DWORD MiB = FRAME_SEND_STEP;

// What one transmit call does: return the count taken, or a failure (SOCKET_ERROR, or a
// count of 0) with an error code.
struct Reply {
    enum Kind { kTakeAll, kTake, kFail, kZero } kind;
    int n;
};
constexpr Reply TakeAll{Reply::kTakeAll, 0};
inline Reply Take(int n) { return Reply{Reply::kTake, n}; }
inline Reply Fail(int nError) { return Reply{Reply::kFail, nError}; }
inline Reply Zero(int nError) { return Reply{Reply::kZero, nError}; }

// Records every transmit call and answers from a script (everything is taken once the
// script has run out). Calls inside the message are its steps; the others are headers.
class CapturingTransport : public FrameTransport {
public:
    struct Call {
        const BYTE* pData;
        int nLen;
        bool bMore;
        Bytes bytes;  // a copy, for header calls only
    };

    explicit CapturingTransport(const Bytes& msg = {})
        : m_pMsg(msg.data()),
          m_pMsgEnd(msg.data() + msg.size())
    {
    }

    int Transmit(const BYTE* pData, int nLen, bool bMore) override
    {
        const bool bStep = m_pMsg != nullptr && pData >= m_pMsg && pData < m_pMsgEnd;
        Call call{pData, nLen, bMore, bStep ? Bytes{} : Bytes(pData, pData + nLen)};
        (bStep ? m_steps : m_headers).push_back(call);
        const int nTaken = Answer(nLen);
        if (bStep && nTaken > 0)
            m_received.insert(m_received.end(), pData, pData + nTaken);
        return nTaken;
    }
    int LastError() override { return m_nLastError; }
    void WaitBeforeRetry() override { ++m_nWaits; }

    // (offset into the message, length) of every step call.
    std::vector<std::pair<std::size_t, int>> StepCalls() const
    {
        std::vector<std::pair<std::size_t, int>> steps;
        for (const Call& call : m_steps)
            steps.emplace_back(static_cast<std::size_t>(call.pData - m_pMsg), call.nLen);
        return steps;
    }

    std::deque<Reply> m_script;
    std::vector<Call> m_headers;
    std::vector<Call> m_steps;
    Bytes m_received;  // message bytes taken, in order
    int m_nWaits = 0;
    int m_nLastError = 0;

protected:
    // The next reply of the script to a call for nLen bytes: the count taken, SOCKET_ERROR
    // or 0.
    int Answer(int nLen)
    {
        const Reply reply = m_script.empty() ? TakeAll : m_script.front();
        if (!m_script.empty())
            m_script.pop_front();
        switch (reply.kind) {
        case Reply::kFail:
        case Reply::kZero:
            m_nLastError = reply.n;
            return reply.kind == Reply::kFail ? SOCKET_ERROR : 0;
        case Reply::kTake:
        case Reply::kTakeAll: break;
        }
        return reply.kind == Reply::kTake && reply.n < nLen ? reply.n : nLen;
    }

    const BYTE* m_pMsg;
    const BYTE* m_pMsgEnd;
};

// A stream transport that gathers: every call that holds header bytes is recorded as
// (header bytes asked for, message bytes asked for behind them), and the bytes taken by
// every call, header and message alike, make up the wire.
class GatheringTransport : public CapturingTransport {
public:
    using CapturingTransport::CapturingTransport;

    int Transmit(const BYTE* pData, int nLen, bool bMore) override
    {
        const int nTaken = CapturingTransport::Transmit(pData, nLen, bMore);
        if (nTaken > 0)
            m_wire.insert(m_wire.end(), pData, pData + nTaken);
        return nTaken;
    }
    int TransmitGathered(const BYTE* pHead, int nHeadLen, const BYTE* pData, int nDataLen) override
    {
        EXPECT_TRUE(nDataLen == 0 || pData == m_pMsg);  // the message from its first byte
        m_gathered.emplace_back(nHeadLen, nDataLen);
        const int nTaken = Answer(nHeadLen + nDataLen);
        const int nHeadTaken = std::min(std::max(nTaken, 0), nHeadLen);
        m_wire.insert(m_wire.end(), pHead, pHead + nHeadTaken);
        if (nTaken > nHeadLen) {
            m_wire.insert(m_wire.end(), pData, pData + (nTaken - nHeadLen));
            m_received.insert(m_received.end(), pData, pData + (nTaken - nHeadLen));
        }
        return nTaken;
    }

    std::vector<std::pair<int, int>> m_gathered;
    Bytes m_wire;
};

TEST(FrameWriter, HeaderIsLittleEndianAndGoesInOneCall)
{
    const Bytes msg = wiretest::HeaderFreePattern(5);
    CapturingTransport t(msg);
    EXPECT_EQ(WriteFrame(t, 5, msg.data(), 0x0102), 5);
    ASSERT_EQ(t.m_headers.size(), 1u);
    EXPECT_EQ(t.m_headers[0].bytes, (Bytes{0x22, 0x03, 0x02, 0x01, 0x05, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(t.m_headers[0].bMore);
    // The message goes from the caller's memory, in a call of its own.
    EXPECT_EQ(t.StepCalls(), (std::vector<std::pair<std::size_t, int>>{{0, 5}}));
    EXPECT_EQ(t.m_received, msg);
}

TEST(FrameWriter, EmptyMessageIsTheHeaderAlone)
{
    CapturingTransport t;
    EXPECT_EQ(WriteFrame(t, 0, nullptr, 0xFFFF), 0);
    ASSERT_EQ(t.m_headers.size(), 1u);
    EXPECT_EQ(t.m_headers[0].bytes, (Bytes{0x22, 0x03, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_FALSE(t.m_headers[0].bMore);
    EXPECT_TRUE(t.m_steps.empty());
}

TEST(FrameWriter, HeaderThatWouldBlockIsSentAgainUnchanged)
{
    const Bytes msg = wiretest::HeaderFreePattern(10);
    CapturingTransport t(msg);
    // SOCKET_ERROR and a count of 0 both mean "not sent".
    t.m_script = {Fail(WSAEWOULDBLOCK), Zero(WSAEWOULDBLOCK), Fail(WSAEWOULDBLOCK)};
    EXPECT_EQ(WriteFrame(t, 10, msg.data(), 7), 10);
    ASSERT_EQ(t.m_headers.size(), 4u);
    for (const auto& call : t.m_headers)
        EXPECT_EQ(call.bytes, (Bytes{0x22, 0x03, 0x07, 0x00, 0x0A, 0x00, 0x00, 0x00}));
    EXPECT_EQ(t.m_nWaits, 3);
    EXPECT_EQ(t.m_received, msg);
}

TEST(FrameWriter, HeaderTakenInPartsIsFinishedBeforeTheMessage)
{
    const Bytes msg = wiretest::HeaderFreePattern(10);
    CapturingTransport t(msg);
    t.m_script = {Take(3), Fail(WSAEWOULDBLOCK), Take(4)};
    EXPECT_EQ(WriteFrame(t, 10, msg.data(), 7), 10);
    // 3 bytes taken, the other 5 refused once, then 4 of them, then the last one.
    const Bytes head{0x22, 0x03, 0x07, 0x00, 0x0A, 0x00, 0x00, 0x00};
    ASSERT_EQ(t.m_headers.size(), 4u);
    EXPECT_EQ(t.m_headers[0].bytes, head);
    EXPECT_EQ(t.m_headers[1].bytes, Bytes(head.begin() + 3, head.end()));
    EXPECT_EQ(t.m_headers[2].bytes, Bytes(head.begin() + 3, head.end()));
    EXPECT_EQ(t.m_headers[3].bytes, Bytes(head.begin() + 7, head.end()));
    EXPECT_EQ(t.m_nWaits, 1);
    EXPECT_EQ(t.m_received, msg);
}

TEST(FrameWriter, HeaderRefusedSendsNothingMore)
{
    for (const Reply refusal : {Fail(WSAECONNRESET), Zero(WSAENOTCONN)}) {
        const Bytes msg = wiretest::HeaderFreePattern(10);
        CapturingTransport t(msg);
        t.m_script = {refusal};
        EXPECT_EQ(WriteFrame(t, 10, msg.data(), 7), 0);
        EXPECT_EQ(t.m_headers.size(), 1u);
        EXPECT_TRUE(t.m_steps.empty());
        EXPECT_EQ(t.m_nWaits, 0);
    }
}

TEST(FrameWriter, LengthsOutsideTheSignedCountAreRefused)
{
    for (DWORD dwLen : {0x80000000u, 0xFFFFFFFFu}) {
        CapturingTransport t;
        EXPECT_EQ(WriteFrame(t, dwLen, nullptr, 1), 0) << dwLen;
        EXPECT_TRUE(t.m_headers.empty()) << dwLen;
    }
    // 2^31 - 1 is still a message: its header is tried (and refused here, so no byte of
    // the message is read).
    CapturingTransport t;
    t.m_script = {Fail(WSAENOTCONN)};
    EXPECT_EQ(WriteFrame(t, 0x7FFFFFFF, nullptr, 1), 0);
    ASSERT_EQ(t.m_headers.size(), 1u);
    EXPECT_EQ(DecodeDataHead(t.m_headers[0].bytes.data()).dwDataLen, 0x7FFFFFFFu);
}

using StepList = std::vector<std::pair<std::size_t, int>>;

// Message length -> the (offset, length) of every step call, when the transport takes
// everything.
struct StepCase {
    DWORD dwLen;
    StepList steps;
};

TEST(FrameWriter, MessageGoesInStepsOfOneMebibyte)
{
    const std::vector<StepCase> cases = {
        {1, {{0, 1}}},
        {MiB - 1, {{0, int(MiB - 1)}}},
        {MiB, {{0, int(MiB)}}},
        {MiB + 1, {{0, int(MiB)}, {MiB, 1}}},
        {2 * MiB + 5, {{0, int(MiB)}, {MiB, int(MiB)}, {2 * MiB, 5}}},
    };
    for (const StepCase& c : cases) {
        const Bytes msg = wiretest::HeaderFreePattern(c.dwLen);
        CapturingTransport t(msg);
        EXPECT_EQ(WriteFrame(t, c.dwLen, msg.data(), 3), int(c.dwLen)) << c.dwLen;
        EXPECT_EQ(t.StepCalls(), c.steps) << c.dwLen;
        EXPECT_EQ(t.m_received, msg) << c.dwLen;
    }
}

// Replies to the step calls -> the step calls made and the count returned, which is
// exactly what the transport took.
struct FailureCase {
    const char* name;
    DWORD dwLen;
    std::vector<Reply> replies;
    StepList steps;
    int nResult;
    int nWaits;
};

TEST(FrameWriter, FailedStepsCarryTheirBytesOver)
{
    const std::vector<FailureCase> cases = {
        {"error in the first of three steps",
         3 * MiB,
         {Fail(WSAENOBUFS)},
         {{0, int(MiB)}, {0, int(2 * MiB)}, {2 * MiB, int(MiB)}},
         int(3 * MiB),
         0},
        {"part taken, then an error",
         3 * MiB,
         {Take(1000), Fail(WSAENOBUFS)},
         {{0, int(MiB)}, {1000, int(MiB - 1000)}, {1000, int(2 * MiB - 1000)}, {2 * MiB, int(MiB)}},
         int(3 * MiB),
         0},
        {"every step fails",
         2 * MiB + 10,
         {Fail(WSAECONNRESET), Fail(WSAECONNRESET), Fail(WSAECONNRESET)},
         {{0, int(MiB)}, {0, int(2 * MiB)}, {0, int(2 * MiB + 10)}},
         0,
         0},
        {"the last step fails after a part",
         MiB + 10,
         {TakeAll, Take(4), Fail(WSAECONNRESET)},
         {{0, int(MiB)}, {MiB, 10}, {MiB + 4, 6}},
         int(MiB + 4),
         0},
        {"would block in a later step",
         2 * MiB,
         {TakeAll, Fail(WSAEWOULDBLOCK), Take(7)},
         {{0, int(MiB)}, {MiB, int(MiB)}, {MiB, int(MiB)}, {MiB + 7, int(MiB - 7)}},
         int(2 * MiB),
         1},
    };
    for (const FailureCase& c : cases) {
        const Bytes msg = wiretest::HeaderFreePattern(c.dwLen);
        CapturingTransport t(msg);
        t.m_script.push_back(TakeAll);  // the header
        t.m_script.insert(t.m_script.end(), c.replies.begin(), c.replies.end());
        EXPECT_EQ(WriteFrame(t, c.dwLen, msg.data(), 3), c.nResult) << c.name;
        EXPECT_EQ(t.StepCalls(), c.steps) << c.name;
        EXPECT_EQ(t.m_received, Bytes(msg.begin(), msg.begin() + c.nResult)) << c.name;
        EXPECT_EQ(t.m_nWaits, c.nWaits) << c.name;
    }
}

// Replies to the calls of a gathering stream -> the gathered calls made (header bytes and
// message bytes asked for), the step calls after them, whether the header went whole, the
// count returned and the waits. The wire holds the header's bytes first, and message bytes
// only behind the whole header: exactly those counted, in order.
struct GatherCase {
    const char* name;
    DWORD dwLen;
    std::vector<Reply> replies;
    std::vector<std::pair<int, int>> gathered;
    StepList steps;
    bool bHeadWhole;
    int nResult;
    int nWaits;
};

TEST(FrameWriter, GatheredHeaderAndFirstStepKeepTheWritersRules)
{
    constexpr int H = DATAHEAD_SIZE;
    const std::vector<GatherCase> cases = {
        {"all in one call", 5, {}, {{H, 5}}, {}, true, 5, 0},
        {"empty message", 0, {}, {{H, 0}}, {}, true, 0, 0},
        {"first step of two", MiB + 1, {}, {{H, int(MiB)}}, {{MiB, 1}}, true, int(MiB + 1), 0},
        {"short count inside the header", 10, {Take(3)}, {{H, 10}, {H - 3, 10}}, {}, true, 10, 0},
        {"short count at the header's end", 10, {Take(H)}, {{H, 10}}, {{0, 10}}, true, 10, 0},
        {"short count inside the message", 10, {Take(H + 4)}, {{H, 10}}, {{4, 6}}, true, 10, 0},
        {"header would block",
         10,
         {Fail(WSAEWOULDBLOCK), Zero(WSAEWOULDBLOCK)},
         {{H, 10}, {H, 10}, {H, 10}},
         {},
         true,
         10,
         2},
        {"part of the header, then would block",
         10,
         {Take(3), Fail(WSAEWOULDBLOCK), Take(4)},
         {{H, 10}, {H - 3, 10}, {H - 3, 10}, {H - 7, 10}},
         {},
         true,
         10,
         1},
        {"message would block after a part",
         10,
         {Take(H + 1), Fail(WSAEWOULDBLOCK)},
         {{H, 10}},
         {{1, 9}, {1, 9}},
         true,
         10,
         1},
        {"header refused", 10, {Fail(WSAECONNRESET)}, {{H, 10}}, {}, false, 0, 0},
        {"header refused with a count of 0", 10, {Zero(WSAENOTCONN)}, {{H, 10}}, {}, false, 0, 0},
        {"rest of the header refused",
         10,
         {Take(5), Fail(WSAECONNRESET)},
         {{H, 10}, {H - 5, 10}},
         {},
         false,
         0,
         0},
        {"first step fails after a part, carried over",
         2 * MiB + 5,
         {Take(H + 1000), Fail(WSAENOBUFS)},
         {{H, int(MiB)}},
         {{1000, int(MiB - 1000)}, {1000, int(2 * MiB - 1000)}, {2 * MiB, 5}},
         true,
         int(2 * MiB + 5),
         0},
        {"every call fails once the header is in",
         MiB + 10,
         {Take(H), Fail(WSAECONNRESET), Fail(WSAECONNRESET)},
         {{H, int(MiB)}},
         {{0, int(MiB)}, {0, int(MiB + 10)}},
         true,
         0,
         0},
    };
    for (const GatherCase& c : cases) {
        const Bytes msg = wiretest::HeaderFreePattern(c.dwLen);
        GatheringTransport t(msg);
        t.m_script.assign(c.replies.begin(), c.replies.end());
        StatsCounters counters;
        EXPECT_EQ(WriteFrame(t, c.dwLen, msg.data(), 9, &counters), c.nResult) << c.name;
        EXPECT_EQ(t.m_gathered, c.gathered) << c.name;
        EXPECT_TRUE(t.m_headers.empty()) << c.name;  // no header goes alone
        EXPECT_EQ(t.StepCalls(), c.steps) << c.name;
        EXPECT_EQ(t.m_nWaits, c.nWaits) << c.name;

        BYTE head[DATAHEAD_SIZE];
        EncodeDataHead(S_DATAHEAD{DATAHEAD_MAGIC, 9, c.dwLen}, head);
        Bytes frame(head, head + H);
        frame.insert(frame.end(), msg.begin(), msg.begin() + c.nResult);
        if (c.bHeadWhole) {
            EXPECT_EQ(t.m_wire, frame) << c.name;
        } else {
            ASSERT_LT(t.m_wire.size(), std::size_t{H}) << c.name;
            EXPECT_EQ(t.m_wire, Bytes(head, head + t.m_wire.size())) << c.name;
        }
        const S_SOCKSTATS stats = counters.Snapshot();
        EXPECT_EQ(stats.ullMsgSent, c.bHeadWhole && DWORD(c.nResult) == c.dwLen ? 1u : 0u)
            << c.name;
        EXPECT_EQ(stats.ullBytesSent, ULONGLONG(c.nResult)) << c.name;
    }
}

}  // namespace
