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
    void Read() { testing_support::ReadOnce(reader, source, sink); }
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

// The state the packet connection exposes follows the split message under collection:
// its buffer, write position and length; whether the packets arriving go to a message that
// is delivered; whether a packet 1 or a message's end came since the last packet 2.
TEST(PacketStreamReader, ExposedStateFollowsTheSplitMessage)
{
    const Split a = MakeSplit(3, 7, 1);
    ReaderFixture f;
    f.RunPackets({a.P(1), a.P(2)});
    EXPECT_NE(f.reader.m_pMsgBuf, nullptr);
    EXPECT_EQ(f.reader.m_pMsgPos, f.reader.m_pMsgBuf + 2 * kFull);
    EXPECT_TRUE(f.reader.m_bMsgValid);
    EXPECT_FALSE(f.reader.m_bFirstSeen);
    EXPECT_FALSE(f.reader.m_bMsgDone);
    f.RunPackets({a.P(2)});  // repeated: the message is dropped, its rest passed over
    EXPECT_EQ(f.reader.m_pMsgBuf, nullptr);
    EXPECT_EQ(f.reader.m_pMsgPos, nullptr);
    EXPECT_EQ(f.reader.m_dwMsgLen, 0u);
    EXPECT_FALSE(f.reader.m_bMsgValid);
    f.RunPackets({a.P(3)});
    EXPECT_TRUE(f.reader.m_bMsgValid);
    EXPECT_TRUE(f.reader.m_bMsgDone);
    f.RunPackets({a.P(1)});
    EXPECT_TRUE(f.reader.m_bFirstSeen);
    EXPECT_TRUE(f.sink.m_messages.empty());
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
    // With a pool as well, which a destroyed reader must not touch.
    wiretest::RecordingPool pool;
    for (BufferPool* pPool : {static_cast<BufferPool*>(nullptr), static_cast<BufferPool*>(&pool)}) {
        for (const Bytes& read :
             {wiretest::Concat({Packet(0, 1, 1, 1, Bytes{1}), Packet(0, 1, 1, 1, Bytes{2})}),
              wiretest::Concat({a.P(1), a.P(2)})}) {
            ScriptedSource source;
            DestroyingSink sink;
            sink.m_pReader = new PacketStreamReader;
            source.PushChunked(read, PACK_MAX_SIZE);
            while (sink.m_nDelivered == 0 && !source.Empty())
                testing_support::ReadOnce(*sink.m_pReader, source, sink, pPool);
            EXPECT_EQ(sink.m_nDelivered, 1);
        }
    }
}

// Reads given to a reader with a pool -> whether it still holds its receive buffer after
// each read, and what it delivered. A read that ends holding no bytes (or only bytes due to
// be dropped) gives the buffer back and the next read takes one again; a packet held across
// reads stays whole, and a split message's reassembly is not touched.
struct IdleCase {
    const char* name;
    std::vector<Bytes> reads;  // an empty entry: a failed read
    std::vector<bool> held;    // the receive buffer held after each read
    std::vector<Message> messages;
};

TEST(PacketStreamReader, IdleReceiveBufferGoesBackToThePoolAndComesAgainAtTheNextRead)
{
    const Bytes d1 = wiretest::HeaderFreePattern(100, 1);
    const Bytes d2 = wiretest::HeaderFreePattern(kFull, 2);
    const Bytes p1 = Packet(0, 5, 1, 1, d1);
    const Bytes p2 = Packet(0, 6, 1, 1, d2);
    const Split s = MakeSplit(3, 7, 3);
    const auto cut = wiretest::Slice;
    Bytes bad = p1;
    bad[6] = 9;  // index 9 of a count of 1
    const std::vector<IdleCase> cases = {
        {"a packet in one read", {p1}, {false}, {Msg(d1, 5)}},
        {"a packet header split",
         {cut(p2, 0, 10), cut(p2, 10, p2.size())},
         {true, false},
         {Msg(d2, 6)}},
        {"a packet and a half, then the rest",
         {wiretest::Concat({p1, cut(p2, 0, 1000)}), cut(p2, 1000, p2.size())},
         {true, false},
         {Msg(d1, 5), Msg(d2, 6)}},
        {"a failed read keeps what is held",
         {cut(p1, 0, 20), Bytes{}, cut(p1, 20, p1.size())},
         {true, true, false},
         {Msg(d1, 5)}},
        {"a bad packet", {bad}, {false}, {}},
        {"between the packets of a split message",
         {s.P(1), s.P(2), s.P(3)},
         {false, false, false},
         {Msg(s.msg, 7)}},
    };
    for (const IdleCase& c : cases) {
        wiretest::RecordingPool pool;
        ReaderFixture f(wiretest::AllocFaults::Failing({}));
        std::vector<bool> held;
        for (const Bytes& read : c.reads) {
            f.source.PushRead(read);
            testing_support::ReadOnce(f.reader, f.source, f.sink, &pool);
            held.push_back(f.reader.m_pRecvBuf != nullptr);
            if (f.reader.m_pRecvBuf == nullptr) {
                EXPECT_EQ(f.reader.m_nRecvLen, 0) << c.name;
            }
        }
        EXPECT_EQ(held, c.held) << c.name;
        EXPECT_EQ(f.sink.m_messages, c.messages) << c.name;
        for (std::size_t nSize : pool.m_given)
            EXPECT_EQ(nSize, std::size_t{PacketStreamReader::kBufferSize}) << c.name;
        EXPECT_EQ(pool.m_nMade, 0) << c.name;
        // The reader's own allocator took the receive buffer at construction only: every
        // later read took one from the pool.
        EXPECT_EQ(wiretest::AllocFaults::s_nCount, 1) << c.name;
    }
}

// A reader made without a receive buffer holds none until its first read, which takes one
// from the read's pool, or from the reader's own allocator when the read has none.
TEST(PacketStreamReader, AReaderMadeWithoutABufferTakesOneAtItsFirstRead)
{
    const Bytes data{1, 2, 3};
    for (const bool bPool : {true, false}) {
        PacketStreamReader reader{FirstBufferAtFirstRead{}};
        EXPECT_EQ(reader.m_pRecvBuf, nullptr);
        wiretest::RecordingPool pool;
        ScriptedSource source;
        CapturingSink sink;
        source.Push(Packet(0, 5, 1, 1, data));
        testing_support::ReadOnce(reader, source, sink, bPool ? &pool : nullptr);
        EXPECT_EQ(sink.m_messages, (std::vector<Message>{Msg(data, 5)})) << bPool;
        EXPECT_EQ(pool.m_nMade, bPool ? 1 : 0);
        EXPECT_EQ(reader.m_pRecvBuf == nullptr, bPool);
        EXPECT_EQ(pool.m_given.size(), bPool ? 1u : 0u);
    }
}

}  // namespace
