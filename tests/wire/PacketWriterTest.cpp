/*
 * Checks how messages are cut into headed packets and how the header is laid out in bytes. The
 * writer functions take a transport and call back into it: they ask whether to stop before a full
 * packet, hand over the header and a data pointer, and report each full packet once it is out. The
 * transports here send nothing; they record or check those calls, and the tests then compare the
 * decoded headers, the data, the pauses and the returned sum. The sum is built from what Transmit
 * returns, so a recording transport can also play a failing connection.
 */
#include <socketlib/wire/PacketWriter.h>

#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

using namespace socketlib;
using wiretest::Bytes;

namespace {

// 192.168.0.10 as an IPv4 address is held: network byte order.
DWORD Address(BYTE a, BYTE b, BYTE c, BYTE d)
{
    // The octets are copied in memory order, so the value holds C0 A8 00 0A in memory whatever the
    // host's byte order; those are the last four header bytes the tests expect.
    const BYTE octets[4] = {a, b, c, d};
    DWORD dwIP;
    std::memcpy(&dwIP, octets, sizeof dwIP);
    return dwIP;
}
const DWORD kLocalIP = Address(192, 168, 0, 10);

// Head and data are copies, so they can be checked after the writer returns. The pointer is kept
// only to compare addresses and is not read through later.
struct SentPacket {
    Bytes head;
    Bytes data;
    const BYTE* pData;
    S_INFOPACK_ZN Decoded() const { return DecodeInfoPack(head.data()); }
};

// Keeps every packet it is asked to transmit and every pause; answers with the data bytes
// (or with m_nFailResult for the packets numbered in m_failing, counted from 0).
class RecordingTransport : public PacketTransport {
public:
    explicit RecordingTransport(BYTE byPackType = PACKTYPE_TCP) : m_byPackType(byPackType) {}

    std::vector<SentPacket> m_packets;
    std::vector<std::size_t> m_pausesAfter;  // packets sent when each pause came
    std::vector<std::size_t> m_failing;
    int m_nFailResult = -1;
    // The default can't be reached by the packet count, so a transport stops nothing unless a test
    // sets this.
    std::size_t m_nStopAt = SIZE_MAX;  // stop when asked with this many packets sent
    int m_nStopAsked = 0;
    // Mutable because SenderIP is const yet moves the address on each time it is asked.
    mutable DWORD m_dwIP = kLocalIP;
    DWORD m_dwIPStep = 0;  // added to the address after each packet built

protected:
    int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) override
    {
        // This holds for null and empty messages too: an empty vector's data() may be null, and
        // the writer must still hand over a usable pointer.
        EXPECT_NE(pData, nullptr);
        m_packets.push_back(
            SentPacket{Bytes(head, head + PACK_HEAD_SIZE), Bytes(pData, pData + dwDataLen), pData});
        // The packet is already recorded here, so its number is the size less one, and a failed
        // packet still counts in m_packets.
        for (std::size_t n : m_failing)
            if (n == m_packets.size() - 1)
                return m_nFailResult;
        // Only data bytes are reported, not the header, so the sum for a message without failures
        // equals its length.
        return static_cast<int>(dwDataLen);
    }
    BYTE PackType() const override { return m_byPackType; }
    DWORD SenderIP() const override
    {
        // The value before the step is returned, so the first packet carries the starting address
        // and packet i carries it plus i steps.
        const DWORD dwIP = m_dwIP;
        m_dwIP += m_dwIPStep;
        return dwIP;
    }
    void AfterFullPacket() override { m_pausesAfter.push_back(m_packets.size()); }
    bool StopBeforeFullPacket() override
    {
        ++m_nStopAsked;
        return m_packets.size() == m_nStopAt;
    }

private:
    BYTE m_byPackType;
};

// 2984 bytes, 0x0BA8 in a header; with the 16 header bytes a full packet takes 3000.
constexpr DWORD kFull = PACK_MAX_DATA;

TEST(InfoPack, HeaderExamplesByteForByte)
{
    RecordingTransport tcp;
    const Bytes five = {1, 2, 3, 4, 5};
    EXPECT_EQ(WriteMessage(tcp, 5, five.data(), 7), 5);
    ASSERT_EQ(tcp.m_packets.size(), 1u);
    // Type 7, count 1, index 1 and length 5 go out low byte first, while the address keeps its
    // network order.
    EXPECT_EQ(tcp.m_packets[0].head, (Bytes{0x22, 0x00, 0x07, 0x00, 0x01, 0x00, 0x01, 0x00, 0x05,
                                            0x00, 0x00, 0x00, 0xC0, 0xA8, 0x00, 0x0A}));
    EXPECT_EQ(tcp.m_packets[0].data, five);

    RecordingTransport udp(PACKTYPE_UDP);
    WriteMessage(udp, 5, five.data(), 7);
    ASSERT_EQ(udp.m_packets.size(), 1u);
    // The transport kind shows in the first byte alone; the other 15 bytes must match the TCP
    // header.
    Bytes expected = tcp.m_packets[0].head;
    expected[0] = 0x02;
    EXPECT_EQ(udp.m_packets[0].head, expected);

    RecordingTransport last;
    const Bytes msg = wiretest::HeaderFreePattern(2 * kFull + 32);
    WriteMessage(last, 2 * kFull + 32, msg.data(), 0x0102);
    ASSERT_EQ(last.m_packets.size(), 3u);
    // The third packet of three: split flag 1, type 0x0102 as 02 01, count and index 3, and the
    // remaining 32 bytes as 0x20.
    EXPECT_EQ(last.m_packets[2].head, (Bytes{0x22, 0x01, 0x02, 0x01, 0x03, 0x00, 0x03, 0x00, 0x20,
                                             0x00, 0x00, 0x00, 0xC0, 0xA8, 0x00, 0x0A}));
}

TEST(InfoPack, DecodesWhatItEncodes)
{
    // Unequal bytes within the type, index and length make a swapped byte order show up; 0xFFFF is
    // the largest count a WORD holds.
    const S_INFOPACK_ZN head{PACKTYPE_UDP, 1, 0xA1B2, 0xFFFF, 0x1234, 0x0BA8, kLocalIP};
    BYTE bytes[PACK_HEAD_SIZE];
    EncodeInfoPack(head, bytes);
    EXPECT_EQ(Bytes(bytes, bytes + 12),
              (Bytes{0x02, 0x01, 0xB2, 0xA1, 0xFF, 0xFF, 0x34, 0x12, 0xA8, 0x0B, 0x00, 0x00}));
    const S_INFOPACK_ZN back = DecodeInfoPack(bytes);
    EXPECT_EQ(back.byPackType, head.byPackType);
    EXPECT_EQ(back.bySplit, head.bySplit);
    EXPECT_EQ(back.wDataType, head.wDataType);
    EXPECT_EQ(back.wPackCount, head.wPackCount);
    EXPECT_EQ(back.wPackIndex, head.wPackIndex);
    EXPECT_EQ(back.dwDataLen, head.dwDataLen);
    EXPECT_EQ(back.dwSenderIP, kLocalIP);
}

// Message length -> the data bytes of each packet, bySplit and wPackCount, and the pauses
// (packets sent when each came: one right after every full packet).
struct CutCase {
    DWORD dwLen;
    std::vector<DWORD> packets;
    BYTE bySplit;
    std::vector<std::size_t> pausesAfter;
};

TEST(PacketWriter, CutsMessagesIntoPackets)
{
    // The split flag is 0 only below one full packet: exactly kFull bytes go out as split packet 1
    // of 1. A multiple of kFull ends with its last full packet, with no empty one behind it, and a
    // short last packet brings no pause.
    const std::vector<CutCase> cases = {
        {0, {0}, 0, {}},
        {1, {1}, 0, {}},
        {kFull - 1, {kFull - 1}, 0, {}},
        {kFull, {kFull}, 1, {1}},
        {kFull + 1, {kFull, 1}, 1, {1}},
        {2 * kFull, {kFull, kFull}, 1, {1, 2}},
        {2 * kFull + 32, {kFull, kFull, 32}, 1, {1, 2}},
        {3 * kFull + 100, {kFull, kFull, kFull, 100}, 1, {1, 2, 3}},
    };
    for (const CutCase& c : cases) {
        RecordingTransport sender;
        sender.m_dwIPStep = 1;  // the address is asked for at every packet
        const Bytes msg = wiretest::HeaderFreePattern(c.dwLen);
        EXPECT_EQ(WriteMessage(sender, c.dwLen, msg.data(), 0x0B0A), int(c.dwLen)) << c.dwLen;
        ASSERT_EQ(sender.m_packets.size(), c.packets.size()) << c.dwLen;
        DWORD dwOffset = 0;
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            const S_INFOPACK_ZN head = sender.m_packets[i].Decoded();
            EXPECT_EQ(head.byPackType, PACKTYPE_TCP);
            EXPECT_EQ(head.bySplit, c.bySplit) << c.dwLen;
            EXPECT_EQ(head.wDataType, 0x0B0A);
            EXPECT_EQ(head.wPackCount, c.packets.size()) << c.dwLen;
            EXPECT_EQ(head.wPackIndex, i + 1) << c.dwLen;
            EXPECT_EQ(head.dwDataLen, c.packets[i]) << c.dwLen;
            EXPECT_EQ(head.dwSenderIP, kLocalIP + i) << c.dwLen;
            // Straight from the caller's memory.
            if (!msg.empty()) {
                // Equal addresses prove that the writer passes slices of the message without
                // copying. An empty message has no memory to point into, so it is left out.
                EXPECT_EQ(sender.m_packets[i].pData, msg.data() + dwOffset) << c.dwLen;
            }
            EXPECT_EQ(sender.m_packets[i].data,
                      Bytes(msg.begin() + dwOffset, msg.begin() + dwOffset + c.packets[i]));
            dwOffset += c.packets[i];
        }
        EXPECT_EQ(sender.m_pausesAfter, c.pausesAfter) << c.dwLen;
    }
}

// Counts packets and checks each header without keeping any data.
class CountingTransport : public PacketTransport {
public:
    explicit CountingTransport(const BYTE* pMsg) : m_pMsg(pMsg) {}
    DWORD m_dwPackets = 0;
    DWORD m_dwPauses = 0;
    // Once false it stays false, so a single wrong header or pointer among the 65535 packets is
    // still seen at the end.
    bool m_bAllRight = true;

protected:
    int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) override
    {
        const S_INFOPACK_ZN h = DecodeInfoPack(head);
        // m_dwPackets still counts the packets before this one, so it gives both the expected
        // index less one and the offset: packet 3 must start at 2 * kFull.
        m_bAllRight = m_bAllRight && h.bySplit == 1 && h.wPackCount == 65535 &&
                      h.wPackIndex == m_dwPackets + 1 && h.dwDataLen == kFull &&
                      dwDataLen == kFull && pData == m_pMsg + m_dwPackets * kFull;
        ++m_dwPackets;
        return static_cast<int>(dwDataLen);
    }
    BYTE PackType() const override { return PACKTYPE_TCP; }
    DWORD SenderIP() const override { return kLocalIP; }
    void AfterFullPacket() override { ++m_dwPauses; }

private:
    const BYTE* m_pMsg;
};

TEST(PacketWriter, LongestMessageIs65535FullPackets)
{
    // Never read: the packets only point into it.
    std::unique_ptr<BYTE, decltype(&std::free)> msg(
        static_cast<BYTE*>(std::malloc(PACK_MAX_MESSAGE + 1)), &std::free);
    ASSERT_NE(msg, nullptr);
    CountingTransport sender(msg.get());
    EXPECT_EQ(WriteMessage(sender, PACK_MAX_MESSAGE, msg.get(), 1), int(PACK_MAX_MESSAGE));
    EXPECT_EQ(sender.m_dwPackets, 65535u);
    EXPECT_EQ(sender.m_dwPauses, 65535u);
    EXPECT_TRUE(sender.m_bAllRight);

    CountingTransport over(msg.get());
    // One byte more would need a 65536th packet, which the WORD counters can't number, so the
    // message is refused whole before a packet goes out.
    EXPECT_EQ(WriteMessage(over, PACK_MAX_MESSAGE + 1, msg.get(), 1), 0);
    EXPECT_EQ(over.m_dwPackets, 0u);
}

TEST(PacketWriter, SinglePacketSend)
{
    const Bytes msg = wiretest::HeaderFreePattern(kFull + 1);
    {
        // The caller's fields go out as given.
        RecordingTransport sender;
        // A length of exactly kFull still fits one packet, so it isn't cut: split flag 0 stays,
        // where WriteMessage would set 1, and no pause follows although the packet is full.
        EXPECT_EQ(WritePacket(sender, kFull, msg.data(), 9, 0, 7, 3), int(kFull));
        ASSERT_EQ(sender.m_packets.size(), 1u);
        const S_INFOPACK_ZN head = sender.m_packets[0].Decoded();
        EXPECT_EQ(head.bySplit, 0);
        EXPECT_EQ(head.wPackCount, 7);
        EXPECT_EQ(head.wPackIndex, 3);
        EXPECT_TRUE(sender.m_pausesAfter.empty());
    }
    {
        // More than a packet: cut by the rule, the caller's counters ignored.
        RecordingTransport sender;
        // The caller's split flag 0 is replaced as well: both packets carry 1, numbered 1 and 2 of
        // 2.
        EXPECT_EQ(WritePacket(sender, kFull + 1, msg.data(), 9, 0, 1, 1), int(kFull + 1));
        ASSERT_EQ(sender.m_packets.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const S_INFOPACK_ZN head = sender.m_packets[i].Decoded();
            EXPECT_EQ(head.bySplit, 1);
            EXPECT_EQ(head.wPackCount, 2);
            EXPECT_EQ(head.wPackIndex, i + 1);
        }
        // The second packet holds the single byte left over after kFull.
        EXPECT_EQ(sender.m_packets[1].data, Bytes{msg.back()});
    }
    // Refused without sending: the single-packet limit, and lengths below it that are
    // longer than the longest message.
    const DWORD refused[] = {PACK_SEND_LIMIT, PACK_SEND_LIMIT - 1, 0xFFFFFFFFu,
                             PACK_MAX_MESSAGE + 1};
    for (DWORD dwLen : refused) {
        RecordingTransport sender;
        // Null data is otherwise accepted and sent as zeros, so the 0 here comes from the length
        // alone.
        EXPECT_EQ(WritePacket(sender, dwLen, nullptr, 9, 0, 1, 1), 0) << dwLen;
        EXPECT_TRUE(sender.m_packets.empty()) << dwLen;
    }
}

TEST(PacketWriter, NullDataSendsZeros)
{
    // One length fits a single packet and the other is cut in three, so both paths must supply
    // zeros.
    for (DWORD dwLen : {DWORD{10}, 2 * kFull + 32}) {
        RecordingTransport sender;
        EXPECT_EQ(WritePacket(sender, dwLen, nullptr, 1, 0, 1, 1), int(dwLen));
        DWORD dwTotal = 0;
        for (const SentPacket& packet : sender.m_packets) {
            EXPECT_EQ(packet.data, Bytes(packet.data.size(), 0));
            dwTotal += static_cast<DWORD>(packet.data.size());
        }
        // Without this total, a send that produced no packets would pass the loop above unnoticed.
        EXPECT_EQ(dwTotal, dwLen);
    }
}

// Failing packets -> the sum: each failure enters it with its result, and the message goes
// on.
struct FailCase {
    DWORD dwLen;
    std::vector<std::size_t> failing;
    int nResult;
};

TEST(PacketWriter, FailedPacketsEnterTheSum)
{
    // Each failure adds -1 in place of its packet's length. With a 6000-byte message, three
    // failures give -3, a failed middle packet gives 2984 - 1 + 32 = 3015, and a failed last one
    // gives 5968 - 1 = 5967.
    const std::vector<FailCase> cases = {
        {2 * kFull + 32, {0, 1, 2}, -3},
        {2 * kFull + 32, {1}, int(kFull) - 1 + 32},
        {2 * kFull + 32, {2}, 2 * int(kFull) - 1},
        {5, {0}, -1},
    };
    for (const FailCase& c : cases) {
        RecordingTransport sender;
        sender.m_failing = c.failing;
        const Bytes msg = wiretest::HeaderFreePattern(c.dwLen);
        EXPECT_EQ(WriteMessage(sender, c.dwLen, msg.data(), 1), c.nResult);
        // Division rounded up: 6000 bytes make 3 packets and 5 bytes make 1, failed ones included,
        // so a failure neither ends the message nor causes a resend.
        EXPECT_EQ(sender.m_packets.size(), (c.dwLen + kFull - 1) / kFull);
    }
}

// Stopping is asked before each full packet only: a stop ends the message with 0, and a
// short last packet, or a message below one full packet, is sent without asking.
TEST(PacketWriter, StopBeforeAFullPacketEndsTheMessage)
{
    struct Case {
        DWORD dwLen;
        std::size_t nStopAt;
        int nResult;
        std::size_t nPackets;
        int nAsked;
    };
    // In the second case the writer asks with 0, 1 and 2 packets sent and stops at the third
    // question; the result is 0 although two packets are out. In the third, 2 is reached only when
    // the 5-byte remainder is due, so nobody asks and the message completes.
    for (const Case& c : {Case{3 * kFull, 0, 0, 0, 1}, Case{3 * kFull, 2, 0, 2, 3},
                          Case{2 * kFull + 5, 2, int(2 * kFull + 5), 3, 2},
                          Case{kFull - 1, 0, int(kFull - 1), 1, 0}}) {
        RecordingTransport sender;
        sender.m_nStopAt = c.nStopAt;
        const Bytes msg = wiretest::HeaderFreePattern(c.dwLen);
        EXPECT_EQ(WriteMessage(sender, c.dwLen, msg.data(), 1), c.nResult) << c.dwLen;
        EXPECT_EQ(sender.m_packets.size(), c.nPackets) << c.dwLen;
        EXPECT_EQ(sender.m_nStopAsked, c.nAsked) << c.dwLen;
    }
}

}  // namespace
