#include <socketlib/wire/PacketStreamReader.h>

#include <socketlib/wire/PacketWriter.h>

#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace socketlib;
using wiretest::Bytes;
using wiretest::CapturingSink;
using wiretest::Message;
using wiretest::Packet;
using wiretest::ScriptedSource;
using wiretest::Split;

namespace {

constexpr DWORD kFull = PACK_MAX_DATA;

struct ReaderFixture {
    explicit ReaderFixture(AllocZeroedFn pAlloc = AllocZeroed) : reader(pAlloc) {}
    void Read() { reader.ReadOnce(source, sink); }
    void Run()
    {
        while (!source.Empty())
            Read();
    }
    // Each packet in a read of its own.
    void RunPackets(const std::vector<Bytes>& packets)
    {
        for (const Bytes& packet : packets)
            source.Push(packet);
        Run();
    }
    PacketStreamReader reader;
    ScriptedSource source;
    CapturingSink sink;
};

Message Msg(const Bytes& data, WORD wDataType) { return Message{wDataType, data}; }

Split MakeSplit(WORD wCount, WORD wType, BYTE bySeed)
{
    return Split(wCount, wType, bySeed, 100, PACKTYPE_TCP);
}

TEST(PacketStreamReader, SinglePacketIsDeliveredInPlace)
{
    ReaderFixture f;
    const Bytes data = wiretest::HeaderFreePattern(kFull - 1);
    f.RunPackets({Packet(0, 5, 1, 1, data)});
    ASSERT_EQ(f.sink.m_messages.size(), 1u);
    EXPECT_EQ(f.sink.m_messages[0], Msg(data, 5));
    EXPECT_EQ(f.sink.m_messages[0].where, f.reader.m_pRecvBuf + PACK_HEAD_SIZE);
}

// Where reads cut a stream of packets -> what is delivered after each read.
struct CutCase {
    const char* name;
    std::vector<std::size_t> reads;      // bytes of each read, the rest in the last
    std::vector<std::size_t> delivered;  // messages delivered after each read
};

TEST(PacketStreamReader, PacketsAreFoundWhereverReadsCutTheStream)
{
    const Bytes a = wiretest::HeaderFreePattern(40, 1), b = wiretest::HeaderFreePattern(2000, 2);
    const Bytes stream = wiretest::Concat({Packet(0, 1, 1, 1, a), Packet(0, 2, 1, 1, b)});
    const std::size_t nA = PACK_HEAD_SIZE + a.size();
    const std::vector<CutCase> cases = {
        {"both in one read", {stream.size()}, {2}},
        {"cut inside the first header", {7, stream.size() - 7}, {0, 2}},
        {"cut inside the first packet", {30, stream.size() - 30}, {0, 2}},
        {"a read ends with 1 byte of the next", {nA + 1, stream.size() - nA - 1}, {1, 2}},
        {"a read ends with 16 bytes of the next", {nA + 16, stream.size() - nA - 16}, {1, 2}},
        {"cut at the boundary", {nA, stream.size() - nA}, {1, 2}},
        {"byte by byte around the second header",
         {nA - 1, 1, 1, 14, 1, stream.size() - nA - 16},
         {0, 1, 1, 1, 1, 2}},
    };
    for (const CutCase& c : cases) {
        ReaderFixture f;
        std::size_t nPos = 0;
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            f.source.Push(Bytes(stream.begin() + nPos, stream.begin() + nPos + c.reads[i]));
            nPos += c.reads[i];
            f.Read();
            EXPECT_EQ(f.sink.m_messages.size(), c.delivered[i]) << c.name << ", read " << i;
        }
        ASSERT_EQ(f.sink.m_messages.size(), 2u) << c.name;
        EXPECT_EQ(f.sink.m_messages[0], Msg(a, 1)) << c.name;
        EXPECT_EQ(f.sink.m_messages[1], Msg(b, 2)) << c.name;
    }
}

TEST(PacketStreamReader, EmptyMessagesAreDeliveredInTheirRead)
{
    // Alone, behind another packet (a bare 16-byte packet at the end of the read), and
    // between two.
    const Bytes x = wiretest::HeaderFreePattern(3);
    struct Case {
        Bytes read;
        std::vector<Message> expected;
    };
    for (const Case& c : {Case{Packet(0, 4, 1, 1, {}), {Msg({}, 4)}},
                          Case{wiretest::Concat({Packet(0, 1, 1, 1, x), Packet(0, 4, 1, 1, {})}),
                               {Msg(x, 1), Msg({}, 4)}},
                          Case{wiretest::Concat({Packet(0, 1, 1, 1, x), Packet(0, 4, 1, 1, {}),
                                                 Packet(0, 2, 1, 1, x)}),
                               {Msg(x, 1), Msg({}, 4), Msg(x, 2)}}}) {
        ReaderFixture f;
        f.source.Push(c.read);
        f.Read();
        EXPECT_EQ(f.sink.m_messages, c.expected);
        EXPECT_EQ(f.reader.m_nRecvLen, 0);
    }
}

// A header that breaks the packet limits, first in its read or behind good packets: what
// is held is dropped, and the next read is taken from the front of the buffer.
TEST(PacketStreamReader, BadHeaderDropsWhatIsHeld)
{
    const Bytes x = wiretest::HeaderFreePattern(20);
    const Bytes good = Packet(0, 1, 1, 1, x);
    Bytes tooLong = Packet(0, 2, 1, 1, x);
    tooLong[8] = 0xA9;  // dwDataLen 2985 (0x0BA9)
    tooLong[9] = 0x0B;
    const std::vector<std::pair<const char*, Bytes>> bad = {
        {"index above count", Packet(0, 2, 2, 3, x)},
        {"more than a packet's data", tooLong},
        {"split packet numbered 0", Packet(1, 2, 1, 0, x)},
        {"split packet numbered 0 of 0", Packet(1, 2, 0, 0, x)},
    };
    for (const auto& [name, packet] : bad) {
        for (bool bBehind : {false, true}) {
            ReaderFixture f;
            f.source.Push(bBehind ? wiretest::Concat({good, packet, good})
                                  : wiretest::Concat({packet, good}));
            f.Read();
            EXPECT_EQ(f.sink.m_messages.size(), bBehind ? 1u : 0u) << name;
            EXPECT_TRUE(f.reader.m_bRestart) << name;
            f.source.Push(good);
            f.Read();
            EXPECT_EQ(f.sink.m_messages.size(), bBehind ? 2u : 1u) << name;
            EXPECT_EQ(f.sink.m_messages.back(), Msg(x, 1)) << name;
            EXPECT_EQ(f.reader.m_nRecvLen, 0) << name;
        }
    }
    // A single packet numbered 0 of 0 is within the limits: its counters play no part.
    ReaderFixture f;
    f.RunPackets({Packet(0, 3, 0, 0, x)});
    EXPECT_EQ(f.sink.m_messages, (std::vector<Message>{Msg(x, 3)}));
}

TEST(PacketStreamReader, FailedOrEmptyReadChangesNothing)
{
    for (int nResult : {0, SOCKET_ERROR}) {
        ReaderFixture f;
        const Bytes x = wiretest::HeaderFreePattern(100);
        const Bytes packet = Packet(0, 1, 1, 1, x);
        f.source.Push(Bytes(packet.begin(), packet.begin() + 50));
        f.Read();
        f.source.PushResult(nResult);
        f.Read();
        EXPECT_EQ(f.reader.m_nRecvLen, 50);
        EXPECT_FALSE(f.reader.m_bRestart);
        f.source.Push(Bytes(packet.begin() + 50, packet.end()));
        f.Read();
        EXPECT_EQ(f.sink.m_messages, (std::vector<Message>{Msg(x, 1)}));
    }
}

// Packets in order of arrival -> the messages delivered.
struct ReassemblyCase {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<Message> expected;
};

TEST(PacketStreamReader, ReassemblesSplitMessages)
{
    const Split a = MakeSplit(3, 7, 1), b = MakeSplit(5, 8, 2), c = MakeSplit(2, 9, 3);
    const Bytes one = wiretest::HeaderFreePattern(kFull, 4), x = wiretest::HeaderFreePattern(12, 5);
    auto joined = [](const Split& s, std::initializer_list<WORD> indexes) {
        Bytes data;
        for (WORD i : indexes) {
            const Bytes part = s.Data(i);
            data.insert(data.end(), part.begin(), part.end());
        }
        return data;
    };
    const std::vector<ReassemblyCase> cases = {
        {"in order", {a.P(1), a.P(2), a.P(3)}, {Msg(a.msg, 7)}},
        {"exactly one full packet", {Packet(1, 6, 1, 1, one)}, {Msg(one, 6)}},
        {"first packet lost", {a.P(2), a.P(3), c.P(1), c.P(2)}, {Msg(c.msg, 9)}},
        {"first lost after a message ended", {c.P(1), c.P(2), a.P(2), a.P(3)}, {Msg(c.msg, 9)}},
        // Packets 2 and 3 of `a` belong to a message whose packet 1 was lost; without the
        // stale-packet-2 rule they would complete `b` with the wrong data.
        {"stale packet 2", {b.P(1), b.P(2), a.P(2), a.P(3), c.P(1), c.P(2)}, {Msg(c.msg, 9)}},
        {"new packet 1 in the middle",
         {b.P(1), b.P(2), b.P(3), c.P(1), c.P(2), b.P(4), b.P(5)},
         {Msg(c.msg, 9)}},
        {"mixed data types: the last one counts",
         {a.P(1, 100), a.P(2, 200), a.P(3, 300)},
         {Msg(a.msg, 300)}},
        {"a single-packet message in between keeps the split one's length",
         {a.P(1), Packet(0, 1, 1, 1, x), a.P(2), a.P(3)},
         {Msg(x, 1), Msg(a.msg, 7)}},
        {"lost middle packet: the rest is one after the other",
         {b.P(1), b.P(2), b.P(4), b.P(5)},
         {Msg(joined(b, {1, 2, 4, 5}), 8)}},
        // The buffer holds a's count of packets; more than that drops the message.
        {"more packets than the count that opened the buffer",
         {c.P(1), a.P(2), a.P(3), c.P(1), c.P(2)},
         {Msg(c.msg, 9)}},
        {"a larger count appended to a held message",
         {c.P(1), b.P(2), b.P(3), b.P(4), b.P(5), c.P(1), c.P(2)},
         {Msg(c.msg, 9)}},
    };
    for (const ReassemblyCase& rc : cases) {
        ReaderFixture f;
        f.RunPackets(rc.packets);
        EXPECT_EQ(f.sink.m_messages, rc.expected) << rc.name;
        EXPECT_EQ(f.reader.m_pMsgBuf, nullptr) << rc.name;
    }
}

TEST(PacketStreamReader, SingleMessageDuringASplitOneLeavesItsCountAlone)
{
    const Split a = MakeSplit(3, 7, 1);
    ReaderFixture f;
    f.RunPackets({a.P(1), a.P(2)});
    EXPECT_EQ(f.reader.m_dwMsgLen, 2 * kFull);
    f.RunPackets({Packet(0, 1, 1, 1, wiretest::HeaderFreePattern(30))});
    EXPECT_EQ(f.reader.m_dwMsgLen, 2 * kFull);
    EXPECT_EQ(f.reader.m_pMsgPos, f.reader.m_pMsgBuf + 2 * kFull);
}

// Whatever the packet writer cuts, the reader puts back together, through 3000-byte reads.
class StreamTransport : public PacketTransport {
public:
    Bytes m_stream;

protected:
    int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) override
    {
        m_stream.insert(m_stream.end(), head, head + PACK_HEAD_SIZE);
        m_stream.insert(m_stream.end(), pData, pData + dwDataLen);
        return static_cast<int>(dwDataLen);
    }
    BYTE PackType() const override { return PACKTYPE_TCP; }
    DWORD SenderIP() const override { return 0x0100007F; }
};

TEST(PacketStreamReader, DeliversWhatThePacketWriterSends)
{
    const std::vector<DWORD> lengths = {
        0, 1, kFull - 1, kFull, kFull + 1, 2 * kFull, 2 * kFull + 32, 0, 40 * kFull + 7, 3};
    StreamTransport sender;
    std::vector<Message> expected;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const Bytes msg = wiretest::HeaderFreePattern(lengths[i], static_cast<BYTE>(i));
        WriteMessage(sender, lengths[i], msg.data(), static_cast<WORD>(0x100 + i));
        expected.push_back(Msg(msg, static_cast<WORD>(0x100 + i)));
    }
    ReaderFixture f;
    f.source.PushChunked(sender.m_stream, 1 << 20);  // each read takes what it asks for
    f.Run();
    EXPECT_EQ(f.sink.m_messages, expected);
    for (int nAsked : f.source.m_asked)
        EXPECT_EQ(nAsked, PACK_MAX_SIZE);
}

TEST(PacketStreamReader, ReaderWithoutBufferReadsNothing)
{
    ReaderFixture f(wiretest::AllocFaults::Failing({0}));
    EXPECT_EQ(f.reader.m_pRecvBuf, nullptr);
    f.source.Push(Packet(0, 1, 1, 1, Bytes{1}));
    f.Read();
    f.Read();
    EXPECT_EQ(f.source.m_nReads, 0);
    EXPECT_TRUE(f.sink.m_messages.empty());
}

// A reassembly buffer that cannot be had ends the notification: the packet stays held and
// is tried again at the next one, unless the bytes held were due to be dropped when the
// notification began.
TEST(PacketStreamReader, ReassemblyAllocationFailureEndsTheNotification)
{
    const Split a = MakeSplit(2, 7, 1);
    const Bytes p1 = a.P(1), p2 = a.P(2);
    {
        // The read before ended inside packet 1, so the flag is clear: packet 1 is retried.
        ReaderFixture f(wiretest::AllocFaults::Failing({1}));
        f.source.Push(Bytes(p1.begin(), p1.begin() + 10));
        f.Read();
        ASSERT_FALSE(f.reader.m_bRestart);
        f.source.Push(wiretest::Concat({Bytes(p1.begin() + 10, p1.end()), p2}));
        f.Read();  // reads 3000 bytes: all of packet 1 and the start of packet 2
        EXPECT_EQ(f.reader.m_pMsgBuf, nullptr);
        EXPECT_FALSE(f.reader.m_bRestart);
        EXPECT_EQ(f.reader.m_nRecvLen, 10 + PACK_MAX_SIZE);
        EXPECT_EQ(Bytes(f.reader.m_pRecvBuf, f.reader.m_pRecvBuf + p1.size()), p1);
        f.Run();
        EXPECT_EQ(f.sink.m_messages, (std::vector<Message>{Msg(a.msg, 7)}));
    }
    {
        // The read before ended on a packet boundary, so the flag is set: what is held,
        // packet 1 included, goes at the next notification.
        ReaderFixture f(wiretest::AllocFaults::Failing({1}));
        f.source.Push(Packet(0, 1, 1, 1, Bytes{1}));
        f.Read();
        ASSERT_TRUE(f.reader.m_bRestart);
        f.source.Push(p1);
        f.Read();
        EXPECT_TRUE(f.reader.m_bRestart);
        EXPECT_EQ(f.reader.m_nRecvLen, int(p1.size()));
        f.RunPackets({p2});  // its packet 1 lost: never delivered
        EXPECT_EQ(f.sink.m_messages.size(), 1u);
    }
    {
        // Failing again and again: every notification appends a read behind the packet
        // that waits, until the buffer is full; then nothing more is read, and nothing is
        // ever read past its end.
        std::set<int> failing;
        for (int i = 1; i < 100; ++i)
            failing.insert(i);
        ReaderFixture f(wiretest::AllocFaults::Failing(failing));
        f.source.Push(Bytes(p1.begin(), p1.begin() + 10));
        f.source.Push(Bytes(p1.begin() + 10, p1.end()));
        for (int i = 0; i < 40; ++i)
            f.source.Push(wiretest::HeaderFreePattern(PACK_MAX_SIZE));
        for (int i = 0; i < 45; ++i)
            f.Read();
        EXPECT_EQ(f.reader.m_nRecvLen, int{PacketStreamReader::kBufferSize});
        EXPECT_EQ(f.source.m_nReads,
                  2 + (PacketStreamReader::kBufferSize - PACK_MAX_SIZE) / PACK_MAX_SIZE);
        EXPECT_TRUE(f.sink.m_messages.empty());
    }
}

// A released reader holds no memory and nothing of what it held, the split message under
// way included: its next read takes the receive buffer again and starts a fresh stream.
TEST(PacketStreamReader, ReleasedBuffersAreTakenAgainAtTheNextRead)
{
    const Split a = MakeSplit(3, 7, 1);
    ReaderFixture f;
    f.RunPackets({a.P(1), a.P(2)});
    ASSERT_NE(f.reader.m_pMsgBuf, nullptr);
    f.reader.ReleaseBuffers();
    EXPECT_EQ(f.reader.m_pRecvBuf, nullptr);
    EXPECT_EQ(f.reader.m_pMsgBuf, nullptr);
    EXPECT_EQ(f.reader.m_pMsgPos, nullptr);
    EXPECT_EQ(f.reader.m_dwMsgLen, 0u);

    // The rest of the old message is not delivered; a new one is.
    const Split b = MakeSplit(2, 8, 2);
    f.RunPackets({a.P(3), b.P(1), b.P(2)});
    ASSERT_NE(f.reader.m_pRecvBuf, nullptr);
    EXPECT_EQ(f.sink.m_messages, (std::vector<Message>{Msg(b.msg, 8)}));
}

// A handler may destroy the connection and its reader: the reader stops at once and
// touches nothing (AddressSanitizer catches any use of the freed reader).
TEST(PacketStreamReader, StopsAtOnceWhenTheHandlerDestroysIt)
{
    class DestroyingSink : public MessageSink {
    public:
        bool Deliver(DWORD, BYTE*, WORD) override
        {
            ++m_nDelivered;
            delete m_pReader;
            return false;
        }
        PacketStreamReader* m_pReader = nullptr;
        int m_nDelivered = 0;
    };
    const Split a = MakeSplit(2, 7, 1);
    for (const Bytes& read :
         {wiretest::Concat({Packet(0, 1, 1, 1, Bytes{1}), Packet(0, 1, 1, 1, Bytes{2})}),
          wiretest::Concat({a.P(1), a.P(2)})}) {
        ScriptedSource source;
        DestroyingSink sink;
        sink.m_pReader = new PacketStreamReader;
        source.PushChunked(read, PACK_MAX_SIZE);
        while (sink.m_nDelivered == 0 && !source.Empty())
            sink.m_pReader->ReadOnce(source, sink);
        EXPECT_EQ(sink.m_nDelivered, 1);
    }
}

}  // namespace
