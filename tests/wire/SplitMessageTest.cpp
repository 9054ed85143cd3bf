// The split-message rules that both packet receivers share, run on each: the datagram
// reassembler (multicast) and the packet stream reader (packet TCP), fed one packet at a time.

#include <socketlib/wire/DatagramReassembler.h>
#include <socketlib/wire/PacketStreamReader.h>
#include <socketlib/wire/SplitCollector.h>

#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace socketlib;
using wiretest::Bytes;
using wiretest::Split;

namespace {

constexpr DWORD kFull = PACK_MAX_DATA;

using Messages = std::vector<std::pair<Bytes, WORD>>;

// Keeps (data, data type) of each message.
class MessagesSink : public MessageSink {
public:
    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        m_messages.emplace_back(Bytes(pData, pData + dwDataLen), wDataType);
        return true;
    }
    Messages m_messages;
};

class DatagramReceiver {
public:
    static constexpr BYTE kPackType = PACKTYPE_UDP;
    explicit DatagramReceiver(ResizeFn pResize = Resize) : m_reassembler(pResize) {}
    void Feed(Bytes packet)
    {
        ASSERT_TRUE(m_reassembler.Push(packet.data(), static_cast<int>(packet.size()), m_sink));
    }
    void SetMaxMessageLength(DWORD dwLen) { m_reassembler.SetMaxMessageLength(dwLen); }
    const StatsCounters& Counters() const { return m_reassembler.Counters(); }
    std::size_t Capacity() const { return m_reassembler.AssemblyCapacity(); }
    bool Collecting() const { return m_reassembler.Assembling(); }
    const Messages& Got() const { return m_sink.m_messages; }

private:
    DatagramReassembler m_reassembler;
    MessagesSink m_sink;
};

class StreamReceiver {
public:
    static constexpr BYTE kPackType = PACKTYPE_TCP;
    explicit StreamReceiver(ResizeFn pResize = Resize) : m_reader(AllocZeroed, pResize) {}
    void Feed(const Bytes& packet)
    {
        m_source.Push(packet);
        while (!m_source.Empty())
            testing_support::ReadOnce(m_reader, m_source, m_sink);
    }
    void SetMaxMessageLength(DWORD dwLen) { m_reader.SetMaxMessageLength(dwLen); }
    const StatsCounters& Counters() const { return m_reader.Counters(); }
    std::size_t Capacity() const { return m_reader.AssemblyCapacity(); }
    bool Collecting() const { return m_reader.m_pMsgBuf != nullptr; }
    const Messages& Got() const { return m_sink.m_messages; }

private:
    PacketStreamReader m_reader;
    wiretest::ScriptedSource m_source;
    MessagesSink m_sink;
};

template <class Receiver>
class SplitMessage : public ::testing::Test {
protected:
    static Split MakeSplit(WORD wCount, WORD wType, BYTE bySeed, std::size_t nTail = 32)
    {
        return Split(wCount, wType, bySeed, nTail, Receiver::kPackType);
    }
    static void FeedAll(Receiver& r, const std::vector<Bytes>& packets)
    {
        for (const Bytes& packet : packets)
            r.Feed(packet);
    }
};
using Receivers = ::testing::Types<DatagramReceiver, StreamReceiver>;
TYPED_TEST_SUITE(SplitMessage, Receivers);

TYPED_TEST(SplitMessage, DeliveredOnlyWhenItsPacketsCameWholeAndInOrder)
{
    for (const wiretest::SplitOrderCase& c : wiretest::SplitOrderCases(TypeParam::kPackType)) {
        TypeParam r;
        this->FeedAll(r, c.packets);
        EXPECT_EQ(r.Got(), c.expected) << c.name;
        EXPECT_EQ(r.Counters().Get(Stat::SplitDropped), c.nDropped) << c.name;
        EXPECT_EQ(r.Counters().Get(Stat::MsgRecv), c.expected.size()) << c.name;
        EXPECT_FALSE(r.Collecting()) << c.name;
    }
}

// The buffer grows with the packets that arrived, at least doubling, to the count's packets:
// a header announcing 65,535 packets costs one packet's room. It is kept for the next message.
TYPED_TEST(SplitMessage, TheBufferHoldsWhatArrived)
{
    TypeParam r(wiretest::AllocFaults::FailingResize({}));
    r.Feed(wiretest::Packet(1, 7, 0xFFFF, 1, wiretest::HeaderFreePattern(kFull),
                            TypeParam::kPackType));
    EXPECT_EQ(r.Capacity(), std::size_t{kFull});
    const Split a = this->MakeSplit(22, 8, 2);  // 62,696 bytes
    std::vector<std::size_t> capacities;
    for (WORD i = 1; i <= a.wCount; ++i) {
        r.Feed(a.P(i));
        capacities.push_back(r.Capacity());
    }
    EXPECT_EQ(capacities.back(), 22u * kFull);
    for (std::size_t i = 0; i < capacities.size(); ++i) {
        EXPECT_GE(capacities[i], (i + 1) * kFull) << i;
        EXPECT_LE(capacities[i], 2 * (i + 1) * kFull) << i;
    }
    const int nResizes = wiretest::AllocFaults::s_nCount;
    EXPECT_LE(nResizes, 1 + 5);  // one packet's room, then 2, 4, 8, 16 and 22 packets'
    const Split b = this->MakeSplit(3, 9, 3);
    this->FeedAll(r, {b.P(1), b.P(2), b.P(3)});
    EXPECT_EQ(wiretest::AllocFaults::s_nCount, nResizes);
    EXPECT_EQ(r.Got(), (Messages{{a.msg, 8}, {b.msg, 9}}));
    EXPECT_EQ(r.Counters().Get(Stat::SplitDropped), 1u);  // the count-65535 packet 1
}

// A buffer that cannot grow drops its message, counted once; the rest of it is passed over,
// and the next message is delivered: reading carries on.
TYPED_TEST(SplitMessage, NoMemoryDropsTheMessageAndReadingGoesOn)
{
    const Split a = this->MakeSplit(4, 7, 1), b = this->MakeSplit(2, 8, 2);
    for (int nFailing : {0, 1, 2}) {
        TypeParam r(wiretest::AllocFaults::FailingResize({nFailing}));
        this->FeedAll(r, {a.P(1), a.P(2), a.P(3), a.P(4), b.P(1), b.P(2)});
        EXPECT_EQ(r.Got(), (Messages{{b.msg, 8}})) << nFailing;
        EXPECT_EQ(r.Counters().Get(Stat::SplitDropped), 1u) << nFailing;
    }
}

// The host's limit: a message at it is delivered, one past it is dropped and counted with the
// bytes collected, a single packet included, and the next message is delivered.
TYPED_TEST(SplitMessage, MessagesOverTheLimitAreDropped)
{
    const Split a = this->MakeSplit(3, 7, 1);  // 2 x 2984 + 32 bytes
    const Bytes single = wiretest::HeaderFreePattern(200, 4);
    struct Case {
        DWORD dwLimit;
        bool bSplitDelivered;
        bool bSingleDelivered;
        ULONGLONG nSplitBytes;  // dropped: collected up to the packet that passed the limit
    };
    for (const Case& c : {Case{DWORD(a.msg.size()), true, true, 0},
                          Case{DWORD(a.msg.size() - 1), false, true, a.msg.size()},
                          Case{kFull, false, true, 2 * kFull}, Case{199, false, false, kFull}}) {
        SCOPED_TRACE(c.dwLimit);
        TypeParam r;
        r.SetMaxMessageLength(c.dwLimit);
        this->FeedAll(r, {a.P(1), a.P(2), a.P(3),
                          wiretest::Packet(0, 5, 1, 1, single, TypeParam::kPackType)});
        Messages expected;
        if (c.bSplitDelivered)
            expected.emplace_back(a.msg, 7);
        if (c.bSingleDelivered)
            expected.emplace_back(single, 5);
        EXPECT_EQ(r.Got(), expected);
        EXPECT_EQ(r.Counters().Get(Stat::FrameTooLong),
                  ULONGLONG{!c.bSplitDelivered} + ULONGLONG{!c.bSingleDelivered});
        EXPECT_EQ(r.Counters().Get(Stat::BytesDropped),
                  c.nSplitBytes + (c.bSingleDelivered ? 0 : 200));
        EXPECT_EQ(r.Counters().Get(Stat::SplitDropped), 0u);
    }
}

// 65,535 full packets, the longest message there is: delivered once the host's limit allows
// it, dropped at the default limit; either way the next message arrives.
TYPED_TEST(SplitMessage, TheLongestMessageIsDeliveredWithinTheLimit)
{
    Bytes packet = wiretest::Packet(1, 7, 0xFFFF, 1, wiretest::HeaderFreePattern(kFull, 3),
                                    TypeParam::kPackType);
    const Split next = this->MakeSplit(2, 8, 4);
    for (DWORD dwLimit : {DWORD{PACK_MAX_MESSAGE}, SplitCollector::kDefaultMaxMessageLength}) {
        SCOPED_TRACE(dwLimit);
        TypeParam r;
        r.SetMaxMessageLength(dwLimit);
        for (DWORD i = 1; i <= 0xFFFF; ++i) {
            // Each packet carries its own index in its first two bytes.
            S_INFOPACK_ZN head = DecodeInfoPack(packet.data());
            head.wPackIndex = WORD(i);
            EncodeInfoPack(head, packet.data());
            packet[PACK_HEAD_SIZE] = BYTE(i);
            packet[PACK_HEAD_SIZE + 1] = BYTE(i >> 8);
            r.Feed(packet);
            if (i == 0xFFFF && !r.Got().empty()) {
                const Bytes& got = r.Got().front().first;
                ASSERT_EQ(got.size(), std::size_t{PACK_MAX_MESSAGE});
                for (DWORD k = 0; k < 0xFFFF; k += 257)
                    ASSERT_TRUE(got[k * kFull] == BYTE(k + 1) &&
                                got[k * kFull + 1] == BYTE((k + 1) >> 8))
                        << k;
            }
        }
        this->FeedAll(r, {next.P(1), next.P(2)});
        const bool bWithin = dwLimit == PACK_MAX_MESSAGE;
        // A 32-bit process may find no room for the block: it is then dropped as no memory.
        const bool bNoRoom =
            sizeof(void*) == 4 && bWithin && r.Counters().Get(Stat::SplitDropped) == 1;
        ASSERT_EQ(r.Got().size(), bWithin && !bNoRoom ? 2u : 1u);
        EXPECT_EQ(r.Got().back(), (std::pair<Bytes, WORD>{next.msg, 8}));
        EXPECT_EQ(r.Counters().Get(Stat::FrameTooLong), bWithin ? 0u : 1u);
        EXPECT_EQ(r.Counters().Get(Stat::SplitDropped), bNoRoom ? 1u : 0u);
    }
}

}  // namespace
