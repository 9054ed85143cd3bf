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
    explicit Fixture(ResizeFn pResize = Resize) : reassembler(pResize) {}
    bool Push(Bytes datagram)
    {
        sink.m_pDatagram = datagram.data();
        return reassembler.Push(datagram.data(), static_cast<int>(datagram.size()), sink);
    }
    void AcceptAll(const std::vector<Bytes>& datagrams)
    {
        for (const Bytes& d : datagrams)
            ASSERT_TRUE(Push(d));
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
        if (c.nSize >= 16) {
            S_INFOPACK_ZN head = DecodeInfoPack(datagram.data());
            head.dwDataLen = c.dwField;
            EncodeInfoPack(head, datagram.data());
        }
        EXPECT_TRUE(f.Push(datagram)) << c.name;
        EXPECT_EQ(f.sink.m_deliveries.size(), c.bTaken ? 1u : 0u) << c.name;
    }
}

TEST(DatagramReassembler, SinglePacketIsDeliveredInPlaceWithItsHeader)
{
    Fixture f;
    Bytes datagram = UdpPacket(0, 0x0304, 9, 4, wiretest::HeaderFreePattern(kFull - 1));
    f.sink.m_pDatagram = datagram.data();
    ASSERT_TRUE(f.reassembler.Push(datagram.data(), int(datagram.size()), f.sink));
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

// In order, a short packet still takes a whole slot: the length delivered is the packets'
// data, the rest of the short slot zeros.
TEST(DatagramReassembler, EachPacketTakesAWholeSlot)
{
    const Bytes p1 = wiretest::HeaderFreePattern(100, 1), p2 = wiretest::HeaderFreePattern(50, 2);
    Fixture f;
    f.AcceptAll({UdpPacket(1, 7, 2, 1, p1), UdpPacket(1, 7, 2, 2, p2)});
    Bytes expected = p1;
    expected.resize(150);  // slot 1's zeros, then as much of slot 2 as the length reaches
    ASSERT_EQ(f.sink.m_deliveries.size(), 1u);
    EXPECT_EQ(f.sink.m_deliveries[0].data, expected);
}

// A split packet outside the packet limits is refused like a datagram of the wrong length:
// counted, and the message under assembly goes on. A single packet's counters play no part.
TEST(DatagramReassembler, SplitPacketsOutsideThePacketLimitsAreRefused)
{
    const Split a = MakeSplit(3, 7, 1);
    const Bytes x = wiretest::HeaderFreePattern(12, 5);
    for (const Bytes& bad : {UdpPacket(1, 7, 0, 1, x), UdpPacket(1, 7, 0, 0, x),
                             UdpPacket(1, 7, 3, 0, x), UdpPacket(1, 7, 3, 4, x)}) {
        Fixture f;
        f.AcceptAll({a.P(1), bad, a.P(2), bad, a.P(3)});
        EXPECT_EQ(f.sink.Messages(), (std::vector<std::pair<Bytes, WORD>>{{a.msg, 7}}));
        EXPECT_EQ(f.reassembler.Counters().Get(Stat::BadPacket), 2u);
        EXPECT_EQ(f.reassembler.Counters().Get(Stat::SplitDropped), 0u);
    }
    Fixture f;
    f.AcceptAll({UdpPacket(0, 5, 0, 0, x), UdpPacket(0, 6, 3, 9, x)});
    EXPECT_EQ(f.sink.Messages(), (std::vector<std::pair<Bytes, WORD>>{{x, 5}, {x, 6}}));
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
        EXPECT_FALSE(f.Push(UdpPacket(0, 1, 1, 1, wiretest::HeaderFreePattern(40))));
        EXPECT_EQ(f.sink.m_deliveries.size(), 1u);
    }
    {
        Fixture f;
        ASSERT_TRUE(f.Push(a.P(1)));
        f.sink.m_bGoOn = false;
        EXPECT_FALSE(f.Push(a.P(2)));
        ASSERT_EQ(f.sink.Messages(), (std::vector<std::pair<Bytes, WORD>>{{a.msg, 7}}));
        EXPECT_TRUE(f.reassembler.Assembling());
        EXPECT_EQ(f.reassembler.AccumulatedLength(), a.msg.size());
    }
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
