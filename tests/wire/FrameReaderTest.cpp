#include <socketlib/wire/FrameReader.h>

#include <socketlib/wire/ByteOrder.h>
#include <socketlib/wire/DataHead.h>
#include <socketlib/wire/FrameWriter.h>

#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using namespace socketlib;
using wiretest::Bytes;
using wiretest::CapturingSink;
using wiretest::Message;
using wiretest::ScriptedSource;

namespace {

Bytes Header(WORD wDataType, DWORD dwDataLen, WORD wMagic = DATAHEAD_MAGIC)
{
    Bytes head(DATAHEAD_SIZE);
    EncodeDataHead(S_DATAHEAD{wMagic, wDataType, dwDataLen}, head.data());
    return head;
}

Bytes Frame(WORD wDataType, const Bytes& msg)
{
    return wiretest::Concat({Header(wDataType, static_cast<DWORD>(msg.size())), msg});
}

// A scripted source that holds every read to the reader's rules (see the class comment of
// FrameReader): the read stays inside the buffer; it asks for one read's worth, or, once the
// header of a frame longer than the first buffer is held, for at most that frame's rest and
// one read behind it; and a buffer grows only for a header that has arrived, once the room
// left is less than one read, to at most twice the bytes held or the bytes held plus one
// read, and never past the frame plus one read.
class RuleCheckingSource : public ScriptedSource {
public:
    explicit RuleCheckingSource(const FrameReader& reader)
        : m_reader(reader),
          m_nLastCapacity(reader.BufferCapacity())
    {
    }

    int Read(BYTE* pBuf, int nLen) override
    {
        const std::size_t nHeld = static_cast<std::size_t>(pBuf - m_reader.m_pRecvBuf);
        const std::size_t nCap = m_reader.BufferCapacity();
        const std::size_t nRead = static_cast<std::size_t>(std::max(m_reader.m_nRecvSize, 0));
        const std::size_t nAsk = static_cast<std::size_t>(nLen);
        EXPECT_EQ(nHeld, static_cast<std::size_t>(m_reader.m_nRecvLen));
        EXPECT_LE(nHeld + nAsk, nCap);
        const std::size_t nFrame =
            nHeld >= DATAHEAD_SIZE ? DATAHEAD_SIZE + std::size_t{LoadLE32(m_reader.m_pRecvBuf + 4)}
                                   : 0;
        if (nFrame > m_reader.InitialCapacity())
            EXPECT_LE(nAsk, std::max(nRead, nFrame - nHeld + nRead)) << "held " << nHeld;
        else
            EXPECT_LE(nAsk, nRead) << "held " << nHeld;
        if (nCap > m_nLastCapacity) {
            // Only once the room left is less than one read, so small reads do not
            // reallocate at every read.
            EXPECT_LT(m_nLastCapacity, nHeld + nRead) << "held " << nHeld;
            EXPECT_GE(nHeld, std::size_t{DATAHEAD_SIZE});
            EXPECT_LE(nCap, std::max(nHeld + nRead, 2 * nHeld)) << "held " << nHeld;
            EXPECT_LE(nCap, nFrame + nRead) << "held " << nHeld;
        }
        m_nLastCapacity = nCap;
        m_held.push_back(nHeld);
        return ScriptedSource::Read(pBuf, nLen);
    }

    std::vector<std::size_t> m_held;  // bytes held at every read

private:
    const FrameReader& m_reader;
    std::size_t m_nLastCapacity;
};

// A reader with its source and sink; Run plays the whole script, one notification a read.
struct ReaderFixture {
    explicit ReaderFixture(AllocZeroedFn pAlloc = AllocZeroed, ResizeFn pResize = Resize)
        : reader(pAlloc, FrameReader::kInitialBufferSize, FrameReader::kReadSize, pResize),
          source(reader)
    {
    }
    void Read(BufferPool* pPool = nullptr)
    {
        testing_support::ReadOnce(reader, source, sink, pPool);
    }
    void Run()
    {
        while (!source.Empty())
            Read();
    }
    FrameReader reader;
    RuleCheckingSource source;
    CapturingSink sink;
};

TEST(DataHead, EncodesLittleEndian)
{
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
TEST(FrameReader, FrameSplitOverReadsIsDeliveredAtItsLastByte)
{
    const Bytes msg = wiretest::HeaderFreePattern(100);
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
        EXPECT_EQ(f.sink.m_messages[0], (Message{9, msg}));
    }
}

TEST(FrameReader, FramesOfOneReadAreDeliveredInOrderInThatRead)
{
    ReaderFixture f;
    const Bytes a = wiretest::HeaderFreePattern(30, 1), b = wiretest::HeaderFreePattern(4000, 2);
    // Two whole frames and the start of a third.
    f.source.Push(wiretest::Concat({Frame(1, a), Frame(2, b), Header(3, 5)}));
    f.Read();
    ASSERT_EQ(f.sink.m_messages.size(), 2u);
    EXPECT_EQ(f.sink.m_messages[0], (Message{1, a}));
    EXPECT_EQ(f.sink.m_messages[1], (Message{2, b}));
    EXPECT_EQ(f.reader.m_nRecvLen, DATAHEAD_SIZE);  // the third header waits at the front
    f.source.Push(Bytes{1, 2, 3, 4, 5});
    f.Read();
    ASSERT_EQ(f.sink.m_messages.size(), 3u);
    EXPECT_EQ(f.sink.m_messages[2], (Message{3, Bytes{1, 2, 3, 4, 5}}));
}

TEST(FrameReader, EmptyMessagesAreDeliveredInTheirRead)
{
    // Alone: pData points just behind the header.
    {
        ReaderFixture f;
        f.source.Push(Header(0x0304, 0));
        f.Read();
        ASSERT_EQ(f.sink.m_messages.size(), 1u);
        EXPECT_EQ(f.sink.m_messages[0], (Message{0x0304, {}}));
        EXPECT_EQ(f.sink.m_messages[0].where, f.reader.m_pRecvBuf + DATAHEAD_SIZE);
    }
    // Behind another frame of the same read, and between two.
    for (const Bytes& read : {wiretest::Concat({Frame(1, Bytes{7}), Header(2, 0)}),
                              wiretest::Concat({Frame(1, Bytes{7}), Header(2, 0), Frame(3, {})})}) {
        ReaderFixture f;
        f.source.Push(read);
        f.Read();
        ASSERT_GE(f.sink.m_messages.size(), 2u);
        EXPECT_EQ(f.sink.m_messages[0], (Message{1, Bytes{7}}));
        EXPECT_EQ(f.sink.m_messages[1], (Message{2, {}}));
        EXPECT_EQ(f.reader.m_nRecvLen, 0);
    }
}

TEST(FrameReader, BadMagicDropsWhatIsHeldAndTheNextReadStartsAfresh)
{
    const Bytes good = Frame(5, wiretest::HeaderFreePattern(20));
    const Bytes bad = wiretest::Concat({Header(5, 20, 0x0323), wiretest::HeaderFreePattern(20)});
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::size_t nDelivered;  // before the final good read
    };
    const std::vector<Case> cases = {
        {"bad read alone", {bad}, 0},
        {"bad magic in two short reads",
         {Bytes(bad.begin(), bad.begin() + 3), Bytes(bad.begin() + 3, bad.end())},
         0},
        {"bad frame behind a good one", {wiretest::Concat({good, bad})}, 1},
        {"the read after a bad one does not start with a header",
         {bad, Bytes(good.begin() + 3, good.end())},
         0},
    };
    for (const Case& c : cases) {
        ReaderFixture f;
        for (const Bytes& read : c.reads)
            f.source.Push(read);
        f.Run();
        EXPECT_EQ(f.sink.m_messages.size(), c.nDelivered) << c.name;
        f.source.Push(good);
        f.Read();
        ASSERT_EQ(f.sink.m_messages.size(), c.nDelivered + 1) << c.name;
        EXPECT_EQ(f.sink.m_messages.back(), (Message{5, wiretest::HeaderFreePattern(20)}))
            << c.name;
    }
}

TEST(FrameReader, FailedReadDropsWhatIsHeldAndZeroReadKeepsIt)
{
    const Bytes msg = wiretest::HeaderFreePattern(50);
    const Bytes frame = Frame(4, msg);
    {
        ReaderFixture f;
        f.source.Push(Bytes(frame.begin(), frame.begin() + 20));
        f.source.PushResult(SOCKET_ERROR);
        f.source.Push(Bytes(frame.begin() + 20, frame.end()));  // lands at the front
        f.source.Push(frame);
        f.Run();
        ASSERT_EQ(f.sink.m_messages.size(), 1u);
        EXPECT_EQ(f.sink.m_messages[0], (Message{4, msg}));
    }
    {
        ReaderFixture f;
        f.source.Push(Bytes(frame.begin(), frame.begin() + 5));
        f.source.PushResult(0);
        f.source.Push(Bytes(frame.begin() + 5, frame.end()));
        f.Run();
        ASSERT_EQ(f.sink.m_messages.size(), 1u);
        EXPECT_EQ(f.sink.m_messages[0], (Message{4, msg}));
    }
}

TEST(FrameReader, FramesLongerThanTheBufferGrowItAndArriveIntact)
{
    struct Case {
        DWORD dwLen;
        std::size_t nChunk;
    };
    for (const Case& c : {Case{4096, 4096}, Case{8192, 4096}, Case{5 * 1024 * 1024, 4096},
                          Case{100000, 1}, Case{100000, 3000}}) {
        ReaderFixture f;
        const Bytes big = wiretest::HeaderFreePattern(c.dwLen, 3);
        const Bytes small = wiretest::HeaderFreePattern(10, 4);
        f.source.PushChunked(wiretest::Concat({Frame(0xBEEF, big), Frame(1, small)}), c.nChunk);
        f.Run();
        ASSERT_EQ(f.sink.m_messages.size(), 2u) << c.dwLen;
        EXPECT_TRUE(f.sink.m_messages[0] == (Message{0xBEEF, big})) << c.dwLen;
        EXPECT_EQ(f.sink.m_messages[1], (Message{1, small})) << c.dwLen;
        // Grown only as far as the frame and one read need.
        EXPECT_LE(f.reader.BufferCapacity(),
                  std::max<std::size_t>(FrameReader::kInitialBufferSize,
                                        DATAHEAD_SIZE + c.dwLen + FrameReader::kReadSize));
    }
}

// Frames around the first buffer's edges and long ones, in reads of every shape, each
// followed by a short frame and the same long frame again (which finds the buffer grown).
// Every read keeps to the rules (RuleCheckingSource); a frame that fits the first buffer is
// read 4096 bytes at a time, as the design reads.
TEST(FrameReader, LongFramesArriveIntactInReadsOfEveryShape)
{
    constexpr std::size_t kAllAtOnce = 0;
    constexpr std::size_t kFrameAndNextHeader = 1;  // each read ends 8 bytes into a frame
    struct Shape {
        const char* name;
        std::size_t nChunk;
    };
    const std::vector<Shape> shapes = {{"one byte", 1},
                                       {"7 bytes", 7},
                                       {"4093 bytes", 4093},
                                       {"65521 bytes", 65521},
                                       {"all at once", kAllAtOnce},
                                       {"a frame and the next header", kFrameAndNextHeader}};
    // Message lengths: frames of 4097 and 4098 bytes, of 8192 and 8193 (the first buffer
    // and one more), messages of 4097 and 4098 bytes, of 64 KiB + 1, and of 8 MiB.
    const std::vector<DWORD> lengths = {4089, 4090, 8184, 8185, 4097, 4098, 65537, 8u << 20};
    for (DWORD dwLen : lengths) {
        const Bytes big = wiretest::HeaderFreePattern(dwLen, 5);
        const Bytes small = wiretest::HeaderFreePattern(10, 6);
        const Bytes frames[] = {Frame(0x1111, big), Frame(0x2222, small), Frame(0x3333, big)};
        const Bytes stream = wiretest::Concat({frames[0], frames[1], frames[2]});
        for (const Shape& shape : shapes) {
            // Byte by byte through 8 MiB would take minutes: the long frame's odd reads and
            // the frame-boundary shapes cover it.
            if (dwLen > 65537 && shape.nChunk == 1)
                continue;
            const std::string name = std::to_string(dwLen) + ", " + shape.name;
            ReaderFixture f;
            if (shape.nChunk == kAllAtOnce) {
                f.source.Push(stream);
            } else if (shape.nChunk == kFrameAndNextHeader) {
                std::size_t nPos = 0;
                for (const Bytes& frame : frames) {
                    const std::size_t nEnd =
                        std::min(stream.size(), nPos + frame.size() + DATAHEAD_SIZE);
                    const std::size_t nBegin = nPos == 0 ? 0 : nPos + DATAHEAD_SIZE;
                    f.source.Push(Bytes(stream.begin() + nBegin, stream.begin() + nEnd));
                    nPos += frame.size();
                }
            } else {
                f.source.PushChunked(stream, shape.nChunk);
            }
            f.Run();
            ASSERT_EQ(f.sink.m_messages.size(), 3u) << name;
            EXPECT_TRUE(f.sink.m_messages[0] == (Message{0x1111, big})) << name;
            EXPECT_EQ(f.sink.m_messages[1], (Message{0x2222, small})) << name;
            EXPECT_TRUE(f.sink.m_messages[2] == (Message{0x3333, big})) << name;
            EXPECT_EQ(f.reader.m_nRecvLen, 0) << name;
            EXPECT_LE(f.reader.BufferCapacity(),
                      std::max<std::size_t>(FrameReader::kInitialBufferSize,
                                            frames[0].size() + FrameReader::kReadSize))
                << name;
            if (frames[0].size() <= std::size_t{FrameReader::kInitialBufferSize}) {
                for (int nAsked : f.source.m_asked)
                    EXPECT_EQ(nAsked, int{FrameReader::kReadSize}) << name;
            }
        }
    }
}

// A long frame whose bytes are all waiting takes one read per doubling of the buffer the
// first time, and one read once the buffer has grown; with the next frame's header in the
// same read, a stream of long frames takes one read a frame.
TEST(FrameReader, LongFramesTakeOneReadEachOnceTheBufferHasGrown)
{
    constexpr DWORD kLen = 1u << 20;
    const Bytes frame = Frame(1, wiretest::HeaderFreePattern(kLen, 7));
    ReaderFixture f;
    constexpr int kFrames = 6;
    for (int i = 0; i < kFrames; ++i)
        f.source.Push(frame);
    std::vector<int> readsPerFrame;
    std::size_t nDelivered = 0;
    int nReadsBefore = 0;
    while (!f.source.Empty()) {
        f.Read();
        for (; nDelivered < f.sink.m_messages.size(); ++nDelivered) {
            readsPerFrame.push_back(f.source.m_nReads - nReadsBefore);
            nReadsBefore = f.source.m_nReads;
        }
    }
    ASSERT_EQ(readsPerFrame.size(), std::size_t{kFrames});
    // 4096, 4096, 8192, ... up to 1 MiB: 10 reads to grow from 4 KiB to 1 MiB, one more for
    // the rest of the frame.
    EXPECT_LE(readsPerFrame[0], 12);
    // The scripted source ends a read at the end of each pushed frame, so each later frame
    // takes the read that brings its rest and one that brings the next header.
    for (int i = 1; i < kFrames; ++i)
        EXPECT_LE(readsPerFrame[i], 2) << "frame " << i;
    const std::size_t nCapacity = f.reader.BufferCapacity();
    EXPECT_GE(nCapacity, frame.size());
    EXPECT_LE(nCapacity, frame.size() + FrameReader::kReadSize);
}

// A grown buffer is kept for the next long frame, so the frames after the first take no
// new buffer; one larger than the host's limit goes back to the first size after its frame.
TEST(FrameReader, GrownBufferIsKeptUpToTheHostsLimit)
{
    const Bytes big = Frame(1, wiretest::HeaderFreePattern(100000, 8));
    const Bytes small = Frame(2, wiretest::HeaderFreePattern(100, 9));
    struct Case {
        DWORD dwKeep;
        bool bKept;
    };
    for (const Case& c : {Case{FrameReader::kDefaultMaxKeptBuffer, true}, Case{200000, true},
                          Case{100000, false}, Case{0, false}}) {
        ReaderFixture f(wiretest::AllocFaults::Failing({}), wiretest::AllocFaults::Resize);
        f.reader.SetMaxKeptBuffer(c.dwKeep);
        std::vector<int> allocsPerFrame;
        std::vector<std::size_t> capacityAfter;
        for (int i = 0; i < 3; ++i) {
            const int nBefore = wiretest::AllocFaults::s_nCount;
            f.source.PushChunked(wiretest::Concat({big, small}), 4093);
            f.Run();
            allocsPerFrame.push_back(wiretest::AllocFaults::s_nCount - nBefore);
            capacityAfter.push_back(f.reader.BufferCapacity());
        }
        ASSERT_EQ(f.sink.m_messages.size(), 6u) << c.dwKeep;
        EXPECT_GT(allocsPerFrame[0], 0) << c.dwKeep;
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(f.sink.m_messages[2 * i].bytes == Bytes(big.begin() + 8, big.end()))
                << c.dwKeep;
            if (c.bKept) {
                EXPECT_GE(capacityAfter[i], big.size()) << c.dwKeep;
                if (i > 0) {
                    EXPECT_EQ(allocsPerFrame[i], 0) << c.dwKeep;
                }
            } else {
                EXPECT_EQ(capacityAfter[i], std::size_t{FrameReader::kInitialBufferSize})
                    << c.dwKeep;
                EXPECT_EQ(allocsPerFrame[i], allocsPerFrame[0]) << c.dwKeep;
            }
        }
    }
}

// A header that claims the most the length field holds, or the most the reader could ever
// take, followed by a slow drip: nothing grows for the claim, and the buffer follows only
// the bytes that have arrived.
TEST(FrameReader, HostileClaimFollowedByADripGrowsOnlyWithTheBytesThatArrive)
{
    struct Case {
        const char* name;
        DWORD dwClaim;
        DWORD dwLimit;
        bool bRefused;
    };
    const Case cases[] = {{"4 GiB, the host's limit at its highest", 0xFFFFFFFF, 0xFFFFFFFF, true},
                          {"the largest frame the reader takes", 0x7FFFFFFF - 8, 0xFFFFFFFF, false},
                          {"the default limit", FrameReader::kDefaultMaxFrameLength, 0, false}};
    constexpr std::size_t kDrip = 20000;
    for (const Case& c : cases) {
        ReaderFixture f;
        if (c.dwLimit != 0)
            f.reader.SetMaxFrameLength(c.dwLimit);
        f.source.PushChunked(Header(1, c.dwClaim), 1);
        f.Run();
        EXPECT_EQ(f.reader.BufferCapacity(), std::size_t{FrameReader::kInitialBufferSize})
            << c.name;
        const Bytes drip = wiretest::HeaderFreePattern(kDrip);
        for (std::size_t i = 0; i < kDrip; i += 97) {
            f.source.PushChunked(Bytes(drip.begin() + i, drip.begin() + std::min(kDrip, i + 97)),
                                 1);
            f.Run();
            const std::size_t nArrived = DATAHEAD_SIZE + std::min(kDrip, i + 97);
            EXPECT_LE(f.reader.BufferCapacity(),
                      std::max<std::size_t>(FrameReader::kInitialBufferSize,
                                            2 * nArrived + FrameReader::kReadSize))
                << c.name << " after " << nArrived;
            if (c.bRefused) {
                ASSERT_EQ(f.reader.BufferCapacity(), std::size_t{FrameReader::kInitialBufferSize})
                    << c.name;
            } else {
                ASSERT_EQ(f.reader.m_nRecvLen, static_cast<int>(nArrived)) << c.name;
            }
        }
        EXPECT_TRUE(f.sink.m_messages.empty()) << c.name;
    }
}

// A frame over the limit is refused as soon as its header is complete: nothing grows for it,
// and the stream is taken up again at the next read that begins with a header.
TEST(FrameReader, FrameOverTheLimitIsDroppedWithoutGrowing)
{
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
            wiretest::Concat({Header(1, c.dwClaim), wiretest::HeaderFreePattern(c.dwSent)}), 4096);
        f.Run();
        EXPECT_TRUE(f.sink.m_messages.empty()) << c.dwClaim;
        EXPECT_EQ(f.reader.BufferCapacity(), std::size_t{FrameReader::kInitialBufferSize})
            << c.dwClaim;
        const Bytes next = wiretest::HeaderFreePattern(30, 9);
        f.source.Push(Frame(2, next));
        f.Read();
        ASSERT_EQ(f.sink.m_messages.size(), 1u) << c.dwClaim;
        EXPECT_EQ(f.sink.m_messages[0], (Message{2, next})) << c.dwClaim;
    }
}

// A long frame within the limit grows the buffer only as its bytes arrive.
TEST(FrameReader, ClaimAloneNeverGrowsTheBuffer)
{
    ReaderFixture f;
    const std::size_t nSent = 20000;
    f.source.PushChunked(
        wiretest::Concat({Header(1, 50u << 20), wiretest::HeaderFreePattern(nSent)}),
        FrameReader::kReadSize);
    f.Run();
    EXPECT_TRUE(f.sink.m_messages.empty());
    EXPECT_GT(f.reader.BufferCapacity(), std::size_t{FrameReader::kInitialBufferSize});
    EXPECT_LE(f.reader.BufferCapacity(), 2 * (DATAHEAD_SIZE + nSent) + FrameReader::kReadSize);
}

TEST(FrameReader, FrameAtTheLimitIsDelivered)
{
    ReaderFixture f;
    f.reader.SetMaxFrameLength(20000);
    const Bytes msg = wiretest::HeaderFreePattern(20000);
    f.source.PushChunked(Frame(6, msg), 4096);
    f.Run();
    ASSERT_EQ(f.sink.m_messages.size(), 1u);
    EXPECT_EQ(f.sink.m_messages[0], (Message{6, msg}));
}

TEST(FrameReader, BufferThatCannotGrowDropsTheFrameAndRestarts)
{
    // Every larger buffer.
    ReaderFixture f(wiretest::AllocFaults::Failing({1, 2, 3}), wiretest::AllocFaults::Resize);
    f.source.PushChunked(Frame(1, wiretest::HeaderFreePattern(20000)), 4096);
    f.Run();
    EXPECT_TRUE(f.sink.m_messages.empty());
    EXPECT_EQ(f.reader.BufferCapacity(), std::size_t{FrameReader::kInitialBufferSize});
    const Bytes next = wiretest::HeaderFreePattern(3000);
    f.source.Push(Frame(2, next));
    f.Read();
    ASSERT_EQ(f.sink.m_messages.size(), 1u);
    EXPECT_EQ(f.sink.m_messages[0], (Message{2, next}));
}

TEST(FrameReader, ReaderWithoutBufferReadsNothing)
{
    ReaderFixture f(wiretest::AllocFaults::Failing({0}));
    EXPECT_EQ(f.reader.m_pRecvBuf, nullptr);
    f.source.Push(Frame(1, Bytes{1, 2, 3}));
    f.Read();
    f.Read();
    EXPECT_EQ(f.source.m_nReads, 0);
    EXPECT_TRUE(f.sink.m_messages.empty());
}

// A released reader holds no memory and nothing of what it held: its next read takes the
// first buffer again and starts a fresh stream; if that buffer cannot be had, nothing is read.
TEST(FrameReader, ReleasedBufferIsTakenAgainAtTheNextRead)
{
    ReaderFixture f;
    const Bytes big = wiretest::HeaderFreePattern(20000);
    const Bytes frame = Frame(5, big);
    f.source.Push(Bytes(frame.begin(), frame.end() - 1));  // all but its last byte
    f.Run();
    ASSERT_GT(f.reader.BufferCapacity(), std::size_t{FrameReader::kInitialBufferSize});
    f.reader.ReleaseBuffer();
    EXPECT_EQ(f.reader.m_pRecvBuf, nullptr);
    EXPECT_EQ(f.reader.BufferCapacity(), 0u);

    const Bytes next = wiretest::HeaderFreePattern(100);
    f.source.Push(Frame(6, next));
    f.Read();
    EXPECT_EQ(f.reader.BufferCapacity(), std::size_t{FrameReader::kInitialBufferSize});
    ASSERT_EQ(f.sink.m_messages.size(), 1u);
    EXPECT_EQ(f.sink.m_messages[0], (Message{6, next}));

    ReaderFixture failing(wiretest::AllocFaults::Failing({1}));  // the buffer taken again
    failing.reader.ReleaseBuffer();
    failing.source.Push(Frame(1, next));
    failing.Read();
    EXPECT_EQ(failing.source.m_nReads, 0);
    failing.Read();  // the next read tries again
    EXPECT_EQ(failing.sink.m_messages, (std::vector<Message>{{1, next}}));
}

// A handler may destroy the endpoint, and with it the reader: the reader then stops at
// once and touches nothing (AddressSanitizer catches any use of the freed reader).
TEST(FrameReader, StopsAtOnceWhenTheHandlerDestroysIt)
{
    class DestroyingSink : public MessageSink {
    public:
        explicit DestroyingSink(FrameReader* pReader) : m_pReader(pReader) {}
        bool Deliver(DWORD, BYTE*, WORD) override
        {
            ++m_nDelivered;
            delete m_pReader;
            return false;
        }
        FrameReader* m_pReader;
        int m_nDelivered = 0;
    };
    // With a pool as well: a destroyed reader gives nothing back.
    wiretest::RecordingPool pool;
    for (BufferPool* pPool : {static_cast<BufferPool*>(nullptr), static_cast<BufferPool*>(&pool)}) {
        auto* pReader = new FrameReader;
        DestroyingSink sink(pReader);
        ScriptedSource source;
        source.Push(wiretest::Concat({Frame(1, Bytes{1}), Frame(2, Bytes{2}), Header(3, 0)}));
        testing_support::ReadOnce(*pReader, source, sink, pPool);
        EXPECT_EQ(sink.m_nDelivered, 1);
    }
    EXPECT_TRUE(pool.m_given.empty());
}

TEST(FrameReader, ReadsNeverAskForMoreThanTheRoomLeft)
{
    ReaderFixture f;
    f.reader.m_nRecvSize = 3 * FrameReader::kInitialBufferSize;  // more than the buffer
    const Bytes msg = wiretest::HeaderFreePattern(30000);
    f.source.PushChunked(Frame(1, msg), 5000);
    f.Run();
    ASSERT_EQ(f.sink.m_messages.size(), 1u);
    EXPECT_EQ(f.sink.m_messages[0], (Message{1, msg}));
    ASSERT_FALSE(f.source.m_asked.empty());
    EXPECT_EQ(f.source.m_asked[0], int{FrameReader::kInitialBufferSize});
}

// Every data type goes through writer and reader unchanged, each frame carrying its type as
// its message as well.
class StreamTransport : public FrameTransport {
public:
    int Transmit(const BYTE* pData, int nLen, bool) override
    {
        m_bytes.insert(m_bytes.end(), pData, pData + nLen);
        return nLen;
    }
    int LastError() override { return 0; }
    void WaitBeforeRetry() override {}
    Bytes m_bytes;
};

TEST(FrameReader, EveryDataTypeArrivesUnchanged)
{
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
        ASSERT_EQ(m.type, dwType);
        ASSERT_EQ(m.bytes, Bytes(expected.begin(), expected.begin() + dwType % 3));
    }
}

// Reads given to a reader with a pool -> whether it still holds its buffer after each read,
// and what it delivered. A read that ends holding no bytes (or only bytes due to be dropped)
// gives a first-size buffer back, and the next read takes one again; the bytes of a frame
// held across reads stay whole. dwMaxKept: the host's keeping rule for grown buffers.
struct IdleCase {
    const char* name;
    std::vector<Bytes> reads;  // an empty entry: a failed read
    std::vector<bool> held;    // the buffer held after each read
    std::vector<Message> messages;
    DWORD dwMaxKept;
};

TEST(FrameReader, IdleBufferGoesBackToThePoolAndComesAgainAtTheNextRead)
{
    const Bytes a = wiretest::HeaderFreePattern(100, 1);
    const Bytes b = wiretest::HeaderFreePattern(3000, 2);
    const Bytes big = wiretest::HeaderFreePattern(20000, 3);
    const Bytes fa = Frame(1, a);
    const Bytes fb = Frame(2, b);
    const auto cut = wiretest::Slice;
    const DWORD kKeep = FrameReader::kDefaultMaxKeptBuffer;
    const std::vector<IdleCase> cases = {
        {"a frame in one read", {fa}, {false}, {{1, a}}, kKeep},
        {"a frame split over two reads",
         {cut(fa, 0, 50), cut(fa, 50, fa.size())},
         {true, false},
         {{1, a}},
         kKeep},
        {"a frame and a half, then the rest",
         {wiretest::Concat({fa, cut(fb, 0, 1500)}), cut(fb, 1500, fb.size())},
         {true, false},
         {{1, a}, {2, b}},
         kKeep},
        {"a header split", {cut(fb, 0, 5), cut(fb, 5, fb.size())}, {true, false}, {{2, b}}, kKeep},
        {"a bad magic number", {Header(1, 10, 0x1234)}, {false}, {}, kKeep},
        {"a failed read drops what is held",
         {cut(fa, 0, 5), Bytes{}, fa},
         {true, false, false},
         {{1, a}},
         kKeep},
        {"a grown buffer is kept", {Frame(3, big), fa}, {true, true}, {{3, big}, {1, a}}, kKeep},
        {"a grown buffer over the kept size shrinks and goes",
         {Frame(3, big)},
         {false},
         {{3, big}},
         0},
    };
    for (const IdleCase& c : cases) {
        wiretest::RecordingPool pool;
        ReaderFixture f(wiretest::AllocFaults::Failing({}), wiretest::AllocFaults::Resize);
        f.reader.SetMaxKeptBuffer(c.dwMaxKept);
        std::vector<bool> held;
        for (const Bytes& read : c.reads) {
            f.source.PushRead(read);
            while (!f.source.Empty())  // a long frame takes several reads
                f.Read(&pool);
            held.push_back(f.reader.m_pRecvBuf != nullptr);
            if (f.reader.m_pRecvBuf == nullptr) {
                EXPECT_EQ(f.reader.m_nRecvLen, 0) << c.name;
                EXPECT_EQ(f.reader.BufferCapacity(), 0u) << c.name;
            }
        }
        EXPECT_EQ(held, c.held) << c.name;
        EXPECT_EQ(f.sink.m_messages, c.messages) << c.name;
        // Only first-size buffers go back, and the pool has one to give at every read.
        for (std::size_t nSize : pool.m_given)
            EXPECT_EQ(nSize, std::size_t{FrameReader::kInitialBufferSize}) << c.name;
        EXPECT_EQ(pool.m_nMade, 0) << c.name;
        // After the buffer at construction, the reader's own allocator was only asked to
        // grow and shrink a buffer for the long frame.
        const bool bGrows = c.messages.size() > 0 && c.messages[0].type == 3;
        if (!bGrows) {
            EXPECT_EQ(wiretest::AllocFaults::s_nCount, 1) << c.name;
        }
    }
}

// A handler sees the buffer as a reader without a pool shows it: in place, the buffer's
// front just before the first message, and still there after a read nested in the handler
// (one that fails, and so would leave nothing held): the buffer goes back only once the
// outer read has delivered everything.
TEST(FrameReader, HandlersSeeTheBufferWhileTheReadThatCalledThemRuns)
{
    const Bytes a = wiretest::HeaderFreePattern(100, 1);
    const Bytes b = wiretest::HeaderFreePattern(200, 2);
    wiretest::RecordingPool pool;
    FrameReader reader;

    class NestingSink : public MessageSink {
    public:
        NestingSink(FrameReader& reader, wiretest::RecordingPool& pool)
            : m_reader(reader),
              m_pool(pool)
        {
        }
        bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
        {
            const BYTE* const pBuf = m_reader.m_pRecvBuf;
            m_offsets.push_back(pBuf != nullptr ? pData - pBuf : -1);
            if (m_bNest) {
                m_bNest = false;
                ScriptedSource failing;  // its reads fail
                CapturingSink none;
                testing_support::ReadOnce(m_reader, failing, none, &m_pool);
                EXPECT_EQ(m_reader.m_pRecvBuf, pBuf);
                EXPECT_TRUE(m_pool.m_given.empty());
            }
            m_messages.push_back(Message{wDataType, Bytes(pData, pData + dwDataLen)});
            return true;
        }
        FrameReader& m_reader;
        wiretest::RecordingPool& m_pool;
        bool m_bNest = true;
        std::vector<std::ptrdiff_t> m_offsets;
        std::vector<Message> m_messages;
    } sink(reader, pool);

    ScriptedSource source;
    source.Push(wiretest::Concat({Frame(1, a), Frame(2, b)}));
    testing_support::ReadOnce(reader, source, sink, &pool);
    EXPECT_EQ(sink.m_offsets, (std::vector<std::ptrdiff_t>{
                                  DATAHEAD_SIZE, std::ptrdiff_t(2 * DATAHEAD_SIZE + a.size())}));
    EXPECT_EQ(sink.m_messages, (std::vector<Message>{{1, a}, {2, b}}));
    EXPECT_EQ(reader.m_pRecvBuf, nullptr);
    EXPECT_EQ(pool.m_given, (std::vector<std::size_t>{FrameReader::kInitialBufferSize}));
}

// A reader made without a buffer holds none until its first read, which takes one from the
// read's pool, or from the reader's own allocator when the read has none.
TEST(FrameReader, AReaderMadeWithoutABufferTakesOneAtItsFirstRead)
{
    const Bytes body = wiretest::HeaderFreePattern(100);
    for (const bool bPool : {true, false}) {
        FrameReader reader{FirstBufferAtFirstRead{}};
        EXPECT_EQ(reader.m_pRecvBuf, nullptr);
        EXPECT_EQ(reader.BufferCapacity(), 0u);
        wiretest::RecordingPool pool;
        ScriptedSource source;
        CapturingSink sink;
        source.Push(Frame(1, body));
        testing_support::ReadOnce(reader, source, sink, bPool ? &pool : nullptr);
        EXPECT_EQ(sink.m_messages, (std::vector<Message>{{1, body}})) << bPool;
        EXPECT_EQ(pool.m_nMade, bPool ? 1 : 0);
        // Holding nothing, the buffer went back to the pool; without one the reader keeps it.
        EXPECT_EQ(reader.m_pRecvBuf == nullptr, bPool);
        EXPECT_EQ(pool.m_given.size(), bPool ? 1u : 0u);
    }
}

}  // namespace
