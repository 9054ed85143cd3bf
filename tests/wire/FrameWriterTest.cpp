#include <socketlib/wire/FrameWriter.h>

#include <socketlib/wire/DataHead.h>

#include "WireTestSupport.h"

#include <gtest/gtest.h>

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
        const int nTaken = reply.kind == Reply::kTake && reply.n < nLen ? reply.n : nLen;
        if (bStep)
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

private:
    const BYTE* m_pMsg;
    const BYTE* m_pMsgEnd;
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

}  // namespace
