/*
 * Feeds hand-built datagrams to a DatagramReassembler and compares what reaches the sink. A
 * datagram is a 16-byte header plus at most 2984 bytes of data. A single packet goes straight to
 * the sink; split ones fill an assembly buffer slot by slot until the packet whose index equals
 * its count completes the message. Fixture ties both together and gives the sink the datagram's
 * address before Accept, because Deliver decodes the header from there. Accept answers whether to
 * go on receiving, so a malformed datagram is dropped with true.
 */
#include <socketlib/wire/DatagramReassembler.h>

#include <socketlib/wire/PacketWriter.h>

#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace socketlib;
using wiretest::Bytes;
using wiretest::Packet;
using wiretest::Split;

namespace {

constexpr DWORD kFull = PACK_MAX_DATA;

struct Delivery {
    S_INFOPACK_ZN head;  // at the front of the datagram being accepted
    WORD wDataType;
    Bytes data;
    // Kept only to compare addresses. It may be read through only while the accepted datagram or
    // assembly buffer lives; data holds the lasting copy.
    const BYTE* pData;
};

// Records each delivery and checks it against the header of the datagram that triggered it.
// m_pDatagram must therefore point at the current datagram before Accept is called.
class RecordingSink : public MessageSink {
public:
    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        // The message's single or last packet is the datagram being accepted, and the data
        // type given is its header's.
        const S_INFOPACK_ZN head = DecodeInfoPack(m_pDatagram);
        EXPECT_EQ(head.wDataType, wDataType);
        if (head.bySplit != 0) {
            EXPECT_EQ(head.wPackIndex, head.wPackCount);
        }
        // The bytes are copied at once, since pData points into memory that the sink does not own.
        m_deliveries.push_back(Delivery{head, wDataType, Bytes(pData, pData + dwDataLen), pData});
        return m_bGoOn;
    }
    // (data, data type) of each delivery.
    std::vector<std::pair<Bytes, WORD>> Messages() const
    {
        std::vector<std::pair<Bytes, WORD>> messages;
        for (const Delivery& d : m_deliveries)
            messages.emplace_back(d.data, d.wDataType);
        return messages;
    }
    std::vector<Delivery> m_deliveries;
    const BYTE* m_pDatagram = nullptr;  // the datagram being accepted
    bool m_bGoOn = true;                // what Deliver answers
};

// Every datagram in a buffer of exactly its own size, so that reading past it is caught.
struct Fixture {
    // The allocator can be swapped so that a test can make the assembly buffer's allocation fail.
    explicit Fixture(AllocZeroedFn pAlloc = AllocZeroed) : reassembler(pAlloc) {}
    bool Accept(Bytes datagram)
    {
        sink.m_pDatagram = datagram.data();
        return reassembler.Accept(datagram.data(), static_cast<int>(datagram.size()), sink);
    }
    void AcceptAll(const std::vector<Bytes>& datagrams)
    {
        // ASSERT_TRUE returns from AcceptAll only: the remaining datagrams are skipped, but the
        // calling test runs on.
        for (const Bytes& d : datagrams)
            ASSERT_TRUE(Accept(d));
    }
    DatagramReassembler reassembler;
    RecordingSink sink;
};

Bytes UdpPacket(BYTE bySplit, WORD wType, WORD wCount, WORD wIndex, const Bytes& data)
{
    return Packet(bySplit, wType, wCount, wIndex, data, PACKTYPE_UDP, 0x0A00A8C0);
}

// Builds a split message whose last packet carries 32 bytes and whose other packets are full, so a
// count of 3 makes 2 * 2984 + 32 = 6000 bytes.
Split MakeSplit(WORD wCount, WORD wType, BYTE bySeed)
{
    return Split(wCount, wType, bySeed, 32, PACKTYPE_UDP);
}

// Datagram length and length field -> taken or dropped.
TEST(DatagramReassembler, TakesOnlyDatagramsThatMatchTheirHeader)
{
    struct Case {
        const char* name;
        std::size_t nSize;
        DWORD dwField;
        bool bTaken;
    };
    // A datagram is taken when its size is exactly 16 plus the announced length and that length is
    // at most 2984. So 3000 bytes with 2984 pass, while 3016 with 3000 match but are too long. In
    // the wrapping case 16 + 0xFFFFFFF4 comes to 4 in 32 bits, which a plain "fits in 20 bytes"
    // test would let through.
    for (const Case& c : {Case{"3000 bytes, 2984 announced", 3000, 2984, true},
                          Case{"3000 bytes, 100 announced", 3000, 100, false},
                          Case{"10 bytes", 10, 0, false}, Case{"bare header", 16, 0, true},
                          Case{"one byte short", 21, 6, false}, Case{"one byte over", 21, 4, false},
                          Case{"length that wraps at 2^32", 20, 0xFFFFFFF4, false},
                          Case{"more than a packet, matching", 3016, 3000, false}}) {
        Fixture f;
        Bytes datagram =
            UdpPacket(0, 3, 1, 1, wiretest::HeaderFreePattern(c.nSize > 16 ? c.nSize - 16 : 0));
        datagram.resize(c.nSize);
        // Below 16 bytes there is no whole header to rewrite, so the 10-byte case leaves its
        // length field unused.
        if (c.nSize >= 16) {
            S_INFOPACK_ZN head = DecodeInfoPack(datagram.data());
            head.dwDataLen = c.dwField;
            EncodeInfoPack(head, datagram.data());
        }
        // Taken or dropped, Accept answers true; only the delivery count shows the difference.
        EXPECT_TRUE(f.Accept(datagram)) << c.name;
        EXPECT_EQ(f.sink.m_deliveries.size(), c.bTaken ? 1u : 0u) << c.name;
    }
}

TEST(DatagramReassembler, SinglePacketIsDeliveredInPlaceWithItsHeader)
{
    Fixture f;
    // Count 9 and index 4 would mark an unfinished message if the packet were split. With bySplit
    // 0 they must not hold up delivery, and they reach the sink unchanged.
    Bytes datagram = UdpPacket(0, 0x0304, 9, 4, wiretest::HeaderFreePattern(kFull - 1));
    f.sink.m_pDatagram = datagram.data();
    // Calls the reassembler directly because Fixture::Accept takes its datagram by value, and the
    // address check below needs this very buffer.
    ASSERT_TRUE(f.reassembler.Accept(datagram.data(), int(datagram.size()), f.sink));
    ASSERT_EQ(f.sink.m_deliveries.size(), 1u);
    const Delivery& d = f.sink.m_deliveries[0];
    EXPECT_EQ(d.pData, datagram.data() + PACK_HEAD_SIZE);
    EXPECT_EQ(d.data, wiretest::HeaderFreePattern(kFull - 1));
    EXPECT_EQ(d.wDataType, 0x0304);
    EXPECT_EQ(d.head.byPackType, PACKTYPE_UDP);
    EXPECT_EQ(d.head.wPackCount, 9);
    EXPECT_EQ(d.head.wPackIndex, 4);
    EXPECT_EQ(d.head.dwSenderIP, 0x0A00A8C0u);
}

// Datagrams in order of arrival -> the messages delivered (data, data type).
struct Case {
    const char* name;
    std::vector<Bytes> datagrams;
    std::vector<std::pair<Bytes, WORD>> expected;
};

TEST(DatagramReassembler, ReassemblesSplitMessagesInArrivalOrder)
{
    const Split a = MakeSplit(3, 7, 1), b = MakeSplit(2, 8, 2);
    const Bytes x = wiretest::HeaderFreePattern(12, 5), one = wiretest::HeaderFreePattern(kFull, 6);
    // Slots of 2984 bytes: a packet that arrived lands in the next slot whatever it carries.
    auto slots = [](std::initializer_list<Bytes> parts) {
        Bytes data;
        for (const Bytes& part : parts) {
            data.insert(data.end(), part.begin(), part.end());
            data.resize(data.size() + (kFull - part.size()));
        }
        return data;
    };
    auto cut = [](Bytes data, std::size_t n) {
        data.resize(n);
        return data;
    };
    // The first packet of an assembly fixes the number of slots, and later ones are placed by
    // arrival, not by index. In the repeated-packet case P(1) and two copies of P(2) fill the
    // three slots, the third copy finds none and the assembly is dropped, so P(3) starts a new one
    // and, being last, is delivered alone with 32 bytes. In the interleaved case b's two slots go
    // to b.P(1) and a.P(2), so b.P(2) is dropped and a.P(3) again comes out alone.
    const std::vector<Case> cases = {
        {"in order", {a.P(1), a.P(2), a.P(3)}, {{a.msg, 7}}},
        {"exactly one full packet", {UdpPacket(1, 6, 1, 1, one)}, {{one, 6}}},
        {"first packet lost",
         {a.P(2), a.P(3)},
         {{cut(slots({a.Data(2), a.Data(3)}), kFull + 32), 7}}},
        {"middle packet lost",
         {a.P(1), a.P(3)},
         {{cut(slots({a.Data(1), a.Data(3)}), kFull + 32), 7}}},
        {"last packet lost: the next packet 1 starts anew",
         {a.P(1), a.P(2), b.P(1), b.P(2)},
         {{b.msg, 8}}},
        {"the last packet's data type", {a.P(1, 100), a.P(2, 200), a.P(3, 300)}, {{a.msg, 300}}},
        {"a single-packet message in between keeps the split one's length",
         {a.P(1), UdpPacket(0, 1, 1, 1, x), a.P(2), a.P(3)},
         {{x, 1}, {a.msg, 7}}},
        // No slot left: the message under assembly is dropped, never written past.
        {"count 0",
         {UdpPacket(1, 1, 0, 1, x), UdpPacket(1, 1, 0, 0, x), b.P(1), b.P(2)},
         {{b.msg, 8}}},
        {"a repeated packet",
         {a.P(1), a.P(2), a.P(2), a.P(2), a.P(3)},
         {{cut(slots({a.Data(3)}), 32), 7}}},
        {"more packets than announced", {b.P(1), a.P(2), a.P(3), b.P(1), b.P(2)}, {{b.msg, 8}}},
        {"two messages interleaved",
         {b.P(1), a.P(2), b.P(2), a.P(3)},
         {{cut(slots({a.Data(3)}), 32), 7}}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.AcceptAll(c.datagrams);
        EXPECT_EQ(f.sink.Messages(), c.expected) << c.name;
        // Both a finished and a dropped message must leave no assembly open.
        EXPECT_FALSE(f.reassembler.Assembling()) << c.name;
    }
}

TEST(DatagramReassembler, SingleMessageDuringAnAssemblyLeavesItsLengthAlone)
{
    const Split a = MakeSplit(3, 7, 1);
    Fixture f;
    f.AcceptAll({a.P(1), a.P(2)});
    // Two full packets make 5968 bytes. The 40-byte single message that follows must not be added
    // to that or replace it, or the last packet would be delivered with a wrong length.
    EXPECT_EQ(f.reassembler.AccumulatedLength(), 2 * kFull);
    f.AcceptAll({UdpPacket(0, 1, 1, 1, wiretest::HeaderFreePattern(40))});
    EXPECT_EQ(f.reassembler.AccumulatedLength(), 2 * kFull);
    EXPECT_TRUE(f.reassembler.Assembling());
}

// A sink that answers false has lost its endpoint, and with it maybe the reassembler: the
// handling ends there, nothing of the reassembler is touched again (the assembly buffer is
// left to its destructor), and the receive thread is told to end.
TEST(DatagramReassembler, SinkThatAnswersFalseEndsTheHandlingAtOnce)
{
    const Split a = MakeSplit(2, 7, 1);
    {
        Fixture f;
        f.sink.m_bGoOn = false;
        EXPECT_FALSE(f.Accept(UdpPacket(0, 1, 1, 1, wiretest::HeaderFreePattern(40))));
        EXPECT_EQ(f.sink.m_deliveries.size(), 1u);
    }
    {
        Fixture f;
        ASSERT_TRUE(f.Accept(a.P(1)));
        f.sink.m_bGoOn = false;
        EXPECT_FALSE(f.Accept(a.P(2)));
        ASSERT_EQ(f.sink.Messages(), (std::vector<std::pair<Bytes, WORD>>{{a.msg, 7}}));
        // The assembly still counts as open, with its 2984 + 32 = 3016 bytes, because the usual
        // reset after a delivery is skipped once the sink answers false.
        EXPECT_TRUE(f.reassembler.Assembling());
        EXPECT_EQ(f.reassembler.AccumulatedLength(), a.msg.size());
    }
}

TEST(DatagramReassembler, AllocationFailureIsReported)
{
    const Split a = MakeSplit(2, 7, 1);
    Fixture f(wiretest::AllocFaults::Failing({0}));
    // Without an assembly buffer Accept answers false, unlike for a malformed datagram, and no
    // half-started assembly may remain.
    EXPECT_FALSE(f.Accept(a.P(1)));
    EXPECT_FALSE(f.reassembler.Assembling());
    EXPECT_TRUE(f.sink.m_deliveries.empty());
}

// Whatever the packet writer cuts, datagram by datagram, comes back whole.
class DatagramTransport : public PacketTransport {
public:
    std::vector<Bytes> m_datagrams;

protected:
    // Joins header and data into one datagram, as a UDP send would. The return value counts the
    // data only, without the 16 header bytes.
    int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) override
    {
        Bytes datagram(head, head + PACK_HEAD_SIZE);
        datagram.insert(datagram.end(), pData, pData + dwDataLen);
        m_datagrams.push_back(datagram);
        return static_cast<int>(dwDataLen);
    }
    BYTE PackType() const override { return PACKTYPE_UDP; }
    DWORD SenderIP() const override { return 0x0100007F; }
};

TEST(DatagramReassembler, DeliversWhatThePacketWriterSends)
{
    DatagramTransport sender;
    std::vector<std::pair<Bytes, WORD>> expected;
    // The lengths surround the packet limit: 2983 and 2984 fit one packet, 2985 needs a second for
    // a single byte, 5968 fills two exactly and 9052 needs four, the last with 100 bytes. The
    // closing 0 checks that an empty message gets through after a split one.
    const std::vector<DWORD> lengths = {0,         1,         kFull - 1,       kFull,
                                        kFull + 1, 2 * kFull, 3 * kFull + 100, 0};
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const Bytes msg = wiretest::HeaderFreePattern(lengths[i], static_cast<BYTE>(i));
        WriteMessage(sender, lengths[i], msg.data(), static_cast<WORD>(i));
        // The index serves as data type, so the two empty messages, types 0 and 7, can be told
        // apart and any change of order shows.
        expected.emplace_back(msg, static_cast<WORD>(i));
    }
    Fixture f;
    f.AcceptAll(sender.m_datagrams);
    EXPECT_EQ(f.sink.Messages(), expected);
}

}  // namespace
