#include <socketlib/wire/FrameReader.h>

#include <socketlib/wire/DataHead.h>
#include <socketlib/wire/FrameWriter.h>

#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using namespace socketlib;
using wiretest::Bytes;
using wiretest::CapturingSink;
using wiretest::Message;
using wiretest::ScriptedSource;

namespace {

Bytes Header(WORD wDataType, DWORD dwDataLen, WORD wMagic = DATAHEAD_MAGIC) {
    Bytes head(DATAHEAD_SIZE);
    EncodeDataHead(S_DATAHEAD{wMagic, wDataType, dwDataLen}, head.data());
    return head;
}

Bytes Frame(WORD wDataType, const Bytes& msg) {
    return wiretest::Concat({Header(wDataType, static_cast<DWORD>(msg.size())), msg});
}

// A reader with its source and sink; Run plays the whole script, one notification a read.
struct ReaderFixture {
    explicit ReaderFixture(AllocZeroedFn pAlloc = AllocZeroed) : reader(pAlloc) {}
    void Read() { reader.ReadOnce(source, sink); }
    void Run() {
        while (!source.Empty()) Read();
    }
    FrameReader reader;
    ScriptedSource source;
    CapturingSink sink;
};

TEST(DataHead, EncodesLittleEndian) {
    BYTE out[DATAHEAD_SIZE];
    EncodeDataHead(S_DATAHEAD{DATAHEAD_MAGIC, 0xA1B2, 0x01020304}, out);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x22, 0x03, 0xB2, 0xA1, 0x04, 0x03, 0x02, 0x01}));
    const S_DATAHEAD back = DecodeDataHead(out);
    EXPECT_EQ(back.wMagic, DATAHEAD_MAGIC);
    EXPECT_EQ(back.wDataType, 0xA1B2);
    EXPECT_EQ(back.dwDataLen, 0x01020304u);
}

// A frame fed in pieces is delivered at its last byte and not before, wherever the cuts
// fall, the header included.
TEST(FrameReader, FrameSplitOverReadsIsDeliveredAtItsLastByte) {
    const Bytes msg = wiretest::Pattern(100);
    const Bytes frame = Frame(9, msg);
    const std::vector<std::vector<std::size_t>> cuts = {
        {1}, {2}, {7}, {8}, {9}, {50}, {107}, {3, 5}, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 1}};
    for (const auto& sizes : cuts) {
        ReaderFixture f;
        std::size_t nPos = 0;
        for (std::size_t n : sizes) {
            f.source.Push(Bytes(frame.begin() + nPos, frame.begin() + nPos + n));
            nPos += n;
            f.Read();
            EXPECT_TRUE(f.sink.m_messages.empty()) << "after " << nPos << " bytes";
        }
        f.source.Push(Bytes(frame.begin() + nPos, frame.end()));
        f.Read();
        ASSERT_EQ(f.sink.m_messages.size(), 1u) << "first cut " << sizes[0];
        EXPECT_EQ(f.sink.m_messages[0], (Message{msg, 9, nullptr}));
    }
}

TEST(FrameReader, FramesOfOneReadAreDeliveredInOrderInThatRead) {
    ReaderFixture f;
    const Bytes a = wiretest::Pattern(30, 1), b = wiretest::Pattern(4000, 2);
    // Two whole frames and the start of a third.
    f.source.Push(wiretest::Concat({Frame(1, a), Frame(2, b), Header(3, 5)}));
    f.Read();
    ASSERT_EQ(f.sink.m_messages.size(), 2u);
    EXPECT_EQ(f.sink.m_messages[0], (Message{a, 1, nullptr}));
    EXPECT_EQ(f.sink.m_messages[1], (Message{b, 2, nullptr}));
    EXPECT_EQ(f.reader.m_nRecvLen, DATAHEAD_SIZE);  // the third header waits at the front
    f.source.Push(Bytes{1, 2, 3, 4, 5});
    f.Read();
    ASSERT_EQ(f.sink.m_messages.size(), 3u);
    EXPECT_EQ(f.sink.m_messages[2], (Message{Bytes{1, 2, 3, 4, 5}, 3, nullptr}));
}

TEST(FrameReader, EmptyMessagesAreDeliveredInTheirRead) {
    // Alone: pData points just behind the header.
    {
        ReaderFixture f;
        f.source.Push(Header(0x0304, 0));
        f.Read();
        ASSERT_EQ(f.sink.m_messages.size(), 1u);
        EXPECT_EQ(f.sink.m_messages[0], (Message{{}, 0x0304, nullptr}));
        EXPECT_EQ(f.sink.m_messages[0].pData, f.reader.m_pRecvBuf + DATAHEAD_SIZE);
    }
    // Behind another frame of the same read, and between two.
    for (const Bytes& read : {wiretest::Concat({Frame(1, Bytes{7}), Header(2, 0)}),
                              wiretest::Concat({Frame(1, Bytes{7}), Header(2, 0), Frame(3, {})})}) {
        ReaderFixture f;
        f.source.Push(read);
        f.Read();
        ASSERT_GE(f.sink.m_messages.size(), 2u);
        EXPECT_EQ(f.sink.m_messages[0], (Message{Bytes{7}, 1, nullptr}));
        EXPECT_EQ(f.sink.m_messages[1], (Message{{}, 2, nullptr}));
        EXPECT_EQ(f.reader.m_nRecvLen, 0);
    }
}

TEST(FrameReader, BadMagicDropsWhatIsHeldAndTheNextReadStartsAfresh) {
    const Bytes good = Frame(5, wiretest::Pattern(20));
    const Bytes bad = wiretest::Concat({Header(5, 20, 0x0323), wiretest::Pattern(20)});
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::size_t nDelivered;  // before the final good read
    };
    const std::vector<Case> cases = {
        {"bad read alone", {bad}, 0},
        {"bad magic in two short reads", {Bytes(bad.begin(), bad.begin() + 3),
                                          Bytes(bad.begin() + 3, bad.end())}, 0},
        {"bad frame behind a good one", {wiretest::Concat({good, bad})}, 1},
        {"the read after a bad one does not start with a header",
         {bad, Bytes(good.begin() + 3, good.end())}, 0},
    };
    for (const Case& c : cases) {
        ReaderFixture f;
        for (const Bytes& read : c.reads) f.source.Push(read);
        f.Run();
        EXPECT_EQ(f.sink.m_messages.size(), c.nDelivered) << c.name;
        f.source.Push(good);
        f.Read();
        ASSERT_EQ(f.sink.m_messages.size(), c.nDelivered + 1) << c.name;
        EXPECT_EQ(f.sink.m_messages.back(), (Message{wiretest::Pattern(20), 5, nullptr}))
            << c.name;
    }
}

TEST(FrameReader, FailedReadDropsWhatIsHeldAndZeroReadKeepsIt) {
    const Bytes msg = wiretest::Pattern(50);
    const Bytes frame = Frame(4, msg);
    {
        ReaderFixture f;
        f.source.Push(Bytes(frame.begin(), frame.begin() + 20));
        f.source.PushResult(SOCKET_ERROR);
        f.source.Push(Bytes(frame.begin() + 20, frame.end()));  // lands at the front
        f.source.Push(frame);
        f.Run();
        ASSERT_EQ(f.sink.m_messages.size(), 1u);
        EXPECT_EQ(f.sink.m_messages[0], (Message{msg, 4, nullptr}));
    }
    {
        ReaderFixture f;
        f.source.Push(Bytes(frame.begin(), frame.begin() + 5));
        f.source.PushResult(0);
        f.source.Push(Bytes(frame.begin() + 5, frame.end()));
        f.Run();
        ASSERT_EQ(f.sink.m_messages.size(), 1u);
        EXPECT_EQ(f.sink.m_messages[0], (Message{msg, 4, nullptr}));
    }
}

TEST(FrameReader, FramesLongerThanTheBufferGrowItAndArriveIntact) {
    struct Case {
        DWORD dwLen;
        std::size_t nChunk;
    };
    for (const Case& c : {Case{4096, 4096}, Case{8192, 4096}, Case{5 * 1024 * 1024, 4096},
                          Case{100000, 1}, Case{100000, 3000}}) {
        ReaderFixture f;
        const Bytes big = wiretest::Pattern(c.dwLen, 3);
        const Bytes small = wiretest::Pattern(10, 4);
        f.source.PushChunked(wiretest::Concat({Frame(0xBEEF, big), Frame(1, small)}), c.nChunk);
        f.Run();
        ASSERT_EQ(f.sink.m_messages.size(), 2u) << c.dwLen;
        EXPECT_TRUE(f.sink.m_messages[0] == (Message{big, 0xBEEF, nullptr})) << c.dwLen;
        EXPECT_EQ(f.sink.m_messages[1], (Message{small, 1, nullptr})) << c.dwLen;
        // Grown only as far as the frame and one read need.
        EXPECT_LE(f.reader.BufferCapacity(),
                  std::max<std::size_t>(FrameReader::kInitialBufferSize,
                                        DATAHEAD_SIZE + c.dwLen + FrameReader::kReadSize));
        for (int nAsked : f.source.m_asked) EXPECT_EQ(nAsked, int{FrameReader::kReadSize});
    }
}

// A frame over the limit is refused as soon as its header is complete: nothing grows for it,
// and the stream is taken up again at the next read that begins with a header.
TEST(FrameReader, FrameOverTheLimitIsDroppedWithoutGrowing) {
    struct Case {
        DWORD dwLimit;
        DWORD dwClaim;
        DWORD dwSent;  // message bytes that actually follow the header
    };
    for (const Case& c : {Case{10000, 10001, 10001}, Case{100, 200, 200},
                          Case{FrameReader::kDefaultMaxFrameLength, 0xFFFFFFFF, 20000},
                          Case{0xFFFFFFFF, 0xFFFFFFFF, 20000}, Case{30, 31, 31}}) {
        ReaderFixture f;
        f.reader.SetMaxFrameLength(c.dwLimit);
        f.source.PushChunked(
            wiretest::Concat({Header(1, c.dwClaim), wiretest::Pattern(c.dwSent)}), 4096);
        f.Run();
        EXPECT_TRUE(f.sink.m_messages.empty()) << c.dwClaim;
        EXPECT_EQ(f.reader.BufferCapacity(), std::size_t{FrameReader::kInitialBufferSize})
            << c.dwClaim;
        const Bytes next = wiretest::Pattern(30, 9);
        f.source.Push(Frame(2, next));
        f.Read();
        ASSERT_EQ(f.sink.m_messages.size(), 1u) << c.dwClaim;
        EXPECT_EQ(f.sink.m_messages[0], (Message{next, 2, nullptr})) << c.dwClaim;
    }
}

// A long frame within the limit grows the buffer only as its bytes arrive.
TEST(FrameReader, ClaimAloneNeverGrowsTheBuffer) {
    ReaderFixture f;
    const std::size_t nSent = 20000;
    f.source.PushChunked(wiretest::Concat({Header(1, 50u << 20), wiretest::Pattern(nSent)}),
                         FrameReader::kReadSize);
    f.Run();
    EXPECT_TRUE(f.sink.m_messages.empty());
    EXPECT_GT(f.reader.BufferCapacity(), std::size_t{FrameReader::kInitialBufferSize});
    EXPECT_LE(f.reader.BufferCapacity(), 2 * (DATAHEAD_SIZE + nSent) + FrameReader::kReadSize);
}

TEST(FrameReader, FrameAtTheLimitIsDelivered) {
    ReaderFixture f;
    f.reader.SetMaxFrameLength(20000);
    const Bytes msg = wiretest::Pattern(20000);
    f.source.PushChunked(Frame(6, msg), 4096);
    f.Run();
    ASSERT_EQ(f.sink.m_messages.size(), 1u);
    EXPECT_EQ(f.sink.m_messages[0], (Message{msg, 6, nullptr}));
}

TEST(FrameReader, BufferThatCannotGrowDropsTheFrameAndRestarts) {
    ReaderFixture f(wiretest::AllocFaults::Failing({1, 2, 3}));  // every larger buffer
    f.source.PushChunked(Frame(1, wiretest::Pattern(20000)), 4096);
    f.Run();
    EXPECT_TRUE(f.sink.m_messages.empty());
    EXPECT_EQ(f.reader.BufferCapacity(), std::size_t{FrameReader::kInitialBufferSize});
    const Bytes next = wiretest::Pattern(3000);
    f.source.Push(Frame(2, next));
    f.Read();
    ASSERT_EQ(f.sink.m_messages.size(), 1u);
    EXPECT_EQ(f.sink.m_messages[0], (Message{next, 2, nullptr}));
}

TEST(FrameReader, ReaderWithoutBufferReadsNothing) {
    ReaderFixture f(wiretest::AllocFaults::Failing({0}));
    EXPECT_EQ(f.reader.m_pRecvBuf, nullptr);
    f.source.Push(Frame(1, Bytes{1, 2, 3}));
    f.Read();
    f.Read();
    EXPECT_EQ(f.source.m_nReads, 0);
    EXPECT_TRUE(f.sink.m_messages.empty());
}

// A handler may destroy the endpoint, and with it the reader: the reader then stops at
// once and touches nothing (AddressSanitizer catches any use of the freed reader).
TEST(FrameReader, StopsAtOnceWhenTheHandlerDestroysIt) {
    class DestroyingSink : public MessageSink {
    public:
        explicit DestroyingSink(FrameReader* pReader) : m_pReader(pReader) {}
        bool Deliver(DWORD, BYTE*, WORD) override {
            ++m_nDelivered;
            delete m_pReader;
            return false;
        }
        FrameReader* m_pReader;
        int m_nDelivered = 0;
    };
    auto* pReader = new FrameReader;
    DestroyingSink sink(pReader);
    ScriptedSource source;
    source.Push(wiretest::Concat({Frame(1, Bytes{1}), Frame(2, Bytes{2}), Header(3, 0)}));
    pReader->ReadOnce(source, sink);
    EXPECT_EQ(sink.m_nDelivered, 1);
}

TEST(FrameReader, ReadsNeverAskForMoreThanTheRoomLeft) {
    ReaderFixture f;
    f.reader.m_nRecvSize = 3 * FrameReader::kInitialBufferSize;  // more than the buffer
    const Bytes msg = wiretest::Pattern(30000);
    f.source.PushChunked(Frame(1, msg), 5000);
    f.Run();
    ASSERT_EQ(f.sink.m_messages.size(), 1u);
    EXPECT_EQ(f.sink.m_messages[0], (Message{msg, 1, nullptr}));
    ASSERT_FALSE(f.source.m_asked.empty());
    EXPECT_EQ(f.source.m_asked[0], int{FrameReader::kInitialBufferSize});
}

// Every data type goes through writer and reader unchanged, each frame carrying its type as
// its message as well.
class StreamTransport : public FrameTransport {
public:
    int Transmit(const BYTE* pData, int nLen, bool) override {
        m_bytes.insert(m_bytes.end(), pData, pData + nLen);
        return nLen;
    }
    int LastError() override { return 0; }
    void WaitBeforeRetry() override {}
    Bytes m_bytes;
};

TEST(FrameReader, EveryDataTypeArrivesUnchanged) {
    StreamTransport t;
    for (DWORD dwType = 0; dwType <= 0xFFFF; ++dwType) {
        const BYTE msg[2] = {static_cast<BYTE>(dwType >> 8), static_cast<BYTE>(dwType)};
        ASSERT_EQ(WriteFrame(t, dwType % 3, msg, static_cast<WORD>(dwType)), int(dwType % 3));
    }
    ReaderFixture f;
    f.source.PushChunked(t.m_bytes, 4093);  // cuts fall everywhere, headers included
    f.Run();
    ASSERT_EQ(f.sink.m_messages.size(), 0x10000u);
    for (DWORD dwType = 0; dwType <= 0xFFFF; ++dwType) {
        const Message& m = f.sink.m_messages[dwType];
        const Bytes expected = Bytes{static_cast<BYTE>(dwType >> 8), static_cast<BYTE>(dwType)};
        ASSERT_EQ(m.wDataType, dwType);
        ASSERT_EQ(m.data, Bytes(expected.begin(), expected.begin() + dwType % 3));
    }
}

}  // namespace
