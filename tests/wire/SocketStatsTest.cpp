/*
 * Feeds scripted bytes to the frame reader, the packet stream reader and the datagram reassembler,
 * sends through fake transports, and checks what the statistics counters show afterwards. Each Run
 * helper builds a fresh receiver, sets its length limit, plays the script to the end and returns a
 * snapshot. The table of drop cases ties one broken input to one count, the bytes thrown away and
 * the deliveries that still happen. The send tests use transports that fail at a chosen byte or
 * packet, and the last test checks how snapshots are summed and compared.
 */
#include <socketlib/wire/SocketStats.h>

#include <socketlib/wire/DataHead.h>
#include <socketlib/wire/DatagramReassembler.h>
#include <socketlib/wire/FrameReader.h>
#include <socketlib/wire/FrameWriter.h>
#include <socketlib/wire/PacketWriter.h>
#include <socketlib/wire/PacketStreamReader.h>

#include "WireTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace socketlib;
using wiretest::Bytes;
using wiretest::CapturingSink;
using wiretest::Concat;
using wiretest::HeaderFreePattern;
using wiretest::Packet;
using wiretest::ScriptedSource;

namespace {

// The most data one packet may carry: kFull + 1 is refused in a case below, and a length limit of
// kFull is passed by the second full packet of a split message.
constexpr WORD kFull = PACK_MAX_DATA;

// The header's length is taken from msg, so it matches the data that follows and a test can spoil
// just the magic. A 20-byte message gives a 28-byte frame.
Bytes Frame(WORD wDataType, const Bytes& msg, WORD wMagic = DATAHEAD_MAGIC)
{
    Bytes head(DATAHEAD_SIZE);
    EncodeDataHead(S_DATAHEAD{wMagic, wDataType, static_cast<DWORD>(msg.size())}, head.data());
    return Concat({head, msg});
}

// The data type is fixed at 7 because these cases check counts, not what was delivered.
Bytes UdpPacket(BYTE bySplit, WORD wCount, WORD wIndex, const Bytes& data)
{
    return Packet(bySplit, 7, wCount, wIndex, data, PACKTYPE_UDP);
}

// Plays a script through a frame reader, one notification a read.
S_SOCKSTATS RunFrames(const std::vector<Bytes>& reads, std::size_t nFailAfter = SIZE_MAX,
                      DWORD dwMaxLen = FrameReader::kDefaultMaxFrameLength,
                      AllocZeroedFn pAlloc = AllocZeroed, ResizeFn pResize = Resize)
{
    // The allocators are parameters so that a case can make a chosen allocation fail; the sizes
    // stay at the reader's own defaults.
    FrameReader reader(pAlloc, FrameReader::kInitialBufferSize, FrameReader::kReadSize, pResize);
    reader.SetMaxFrameLength(dwMaxLen);
    ScriptedSource source;
    CapturingSink sink;
    for (std::size_t i = 0; i < reads.size(); ++i) {
        source.Push(reads[i]);
        // nFailAfter counts reads from 1, so 1 puts the error right after the first read. With the
        // default SIZE_MAX no error is scripted.
        if (i + 1 == nFailAfter)
            source.PushResult(SOCKET_ERROR);
    }
    while (!source.Empty())
        testing_support::ReadOnce(reader, source, sink);
    // The snapshot is returned by value, since the reader and its counters end with this function.
    return reader.Counters().Snapshot();
}

// As RunFrames, but for packets and without a scripted read error. The limit is set before the
// first read so that it holds for the whole script.
S_SOCKSTATS RunPacketStream(const std::vector<Bytes>& reads,
                            DWORD dwMaxLen = SplitCollector::kDefaultMaxMessageLength,
                            ResizeFn pResize = Resize)
{
    PacketStreamReader reader(AllocZeroed, pResize);
    reader.SetMaxMessageLength(dwMaxLen);
    ScriptedSource source;
    CapturingSink sink;
    for (const Bytes& read : reads)
        source.Push(read);
    while (!source.Empty())
        testing_support::ReadOnce(reader, source, sink);
    return reader.Counters().Snapshot();
}

// Throws the message away and reports success; the datagram cases judge deliveries by the received
// count, not by the sink.
struct NullDatagramSink : MessageSink {
    bool Deliver(DWORD, BYTE*, WORD) override { return true; }
};

S_SOCKSTATS RunDatagrams(const std::vector<Bytes>& datagrams,
                         DWORD dwMaxLen = SplitCollector::kDefaultMaxMessageLength,
                         ResizeFn pResize = Resize)
{
    // Declared before the reassembler, which is given its address, so the counters are destroyed
    // after it.
    StatsCounters counters;
    DatagramReassembler reassembler(pResize, &counters);
    reassembler.SetMaxMessageLength(dwMaxLen);
    NullDatagramSink sink;
    // Copies each datagram, so Push works on its own bytes and the caller's script stays
    // unchanged.
    for (Bytes d : datagrams)
        reassembler.Push(d.data(), static_cast<int>(d.size()), sink);
    return counters.Snapshot();
}

// One drop rule: a script that breaks it once, the count it moves by exactly one, the
// bytes it throws away, and the messages still delivered around it.
struct DropCase {
    std::string name;
    Stat stat;
    std::function<S_SOCKSTATS()> run;
    // Compared exactly, zero included. Over-long messages and lost stream bytes add to it; split
    // messages dropped for order or memory, and malformed datagrams, leave it at 0.
    ULONGLONG nBytesDropped;
    ULONGLONG nDelivered;
};

// The lambdas run after this function has returned, so those that use good or three capture them
// by value; a reference would dangle.
std::vector<DropCase> DropCases()
{
    const Bytes good = Frame(1, HeaderFreePattern(20));
    const wiretest::Split three(3, 5, 3, 40, PACKTYPE_TCP);
    return {
        {"frame: bad magic", Stat::Restarts,
         [=] {
             // The bad frame is 8 header bytes plus 10 of data, hence 18 dropped. The good frame
             // after it must still arrive, which shows that reading recovers.
             return RunFrames({good, Frame(1, HeaderFreePattern(10), 0x1234), good});
         },
         18, 2},
        {"frame: failed read with a frame held", Stat::Restarts,
         [=] {
             // The first 12 bytes of a 28-byte frame are held when the read fails. They must be
             // dropped, or the next frame would be taken as the rest of the old one.
             return RunFrames({Bytes(good.begin(), good.begin() + 12), good}, 1);
         },
         12, 1},
        {"frame: over the host's limit", Stat::FrameTooLong,
         [=] {
             // One byte over the limit of 100: the 8-byte header and 101 data bytes make 109
             // dropped, while the 20-byte messages around it pass.
             return RunFrames({good, Frame(2, HeaderFreePattern(101)), good}, SIZE_MAX, 100);
         },
         109, 2},
        {"frame: no buffer to grow into", Stat::Restarts,
         [=] {
             // The whole frame is 9008 bytes, but 8192 arrive before the buffer fails to grow.
             // Those are counted as dropped and the next frame is read afresh.
             const Bytes big = Frame(3, HeaderFreePattern(9000));
             return RunFrames({Bytes(big.begin(), big.begin() + 8192), good}, SIZE_MAX,
                              FrameReader::kDefaultMaxFrameLength,
                              wiretest::AllocFaults::Failing({1}), wiretest::AllocFaults::Resize);
         },
         8192, 1},
        {"packet stream: header breaks the limits", Stat::BadPacket,
         [] {
             // The second packet has index 3 of a count of 2. Its header and its 5 data bytes are
             // both counted as dropped.
             return RunPacketStream({Packet(0, 1, 1, 1, HeaderFreePattern(5)),
                                     Packet(1, 1, 2, 3, HeaderFreePattern(5))});
         },
         PACK_HEAD_SIZE + 5, 1},
        {"packet stream: split message cut by a new packet 1", Stat::SplitDropped,
         [=] {
             // The second packet 1 ends the unfinished message, one drop, and starts a new one
             // that packets 2 and 3 complete, one delivery.
             return RunPacketStream({three.P(1), three.P(2), three.P(1), three.P(2), three.P(3)});
         },
         0, 1},
        {"packet stream: split message without its packet 1", Stat::SplitDropped,
         [=] {
             // Two stray packets of the same message count as one drop, not two.
             return RunPacketStream({three.P(2), three.P(3)});
         },
         0, 0},
        {"packet stream: split message over the host's limit", Stat::FrameTooLong,
         [=] {
             // Packet 1 just fits the limit and packet 2 brings the total to 2 * kFull, which is
             // dropped. Packet 3 is passed over without adding to the bytes or the count.
             return RunPacketStream({three.P(1), three.P(2), three.P(3)}, kFull);
         },
         2 * kFull, 0},
        {"packet stream: no memory for the split message", Stat::SplitDropped,
         [=] {
             // Resize calls are numbered from 0: the first makes room for packet 1, and the
             // second, needed for packet 2, fails.
             return RunPacketStream({three.P(1), three.P(2), three.P(3)},
                                    SplitCollector::kDefaultMaxMessageLength,
                                    wiretest::AllocFaults::FailingResize({1}));
         },
         0, 0},
        {"datagram: length not its packet's", Stat::BadLength,
         [] {
             Bytes bad = UdpPacket(0, 1, 1, HeaderFreePattern(10));
             // The packet was built for 10 data bytes and now has 9, so its size no longer agrees
             // with its header. The intact datagram after it is delivered.
             bad.pop_back();
             return RunDatagrams({bad, UdpPacket(0, 1, 1, HeaderFreePattern(10))});
         },
         0, 1},
        {"datagram: shorter than a header", Stat::BadLength,
         [] { return RunDatagrams({Bytes(PACK_HEAD_SIZE - 1, 0)}); }, 0, 0},
        {"datagram: more data than a packet holds", Stat::BadPacket,
         [] { return RunDatagrams({UdpPacket(0, 1, 1, HeaderFreePattern(kFull + 1))}); }, 0, 0},
        {"datagram: split packet with a count of 0", Stat::BadPacket,
         [] { return RunDatagrams({UdpPacket(1, 0, 1, HeaderFreePattern(10))}); }, 0, 0},
        {"datagram: split message cut by a new packet 1", Stat::SplitDropped,
         [] {
             const Bytes data = HeaderFreePattern(kFull);
             return RunDatagrams(
                 {UdpPacket(1, 2, 1, data), UdpPacket(1, 2, 1, data), UdpPacket(1, 2, 2, data)});
         },
         0, 1},
        {"datagram: split message without its packet 1", Stat::SplitDropped,
         [] {
             const Bytes data = HeaderFreePattern(kFull);
             return RunDatagrams({UdpPacket(1, 3, 2, data), UdpPacket(1, 3, 3, data)});
         },
         0, 0},
        {"datagram: split packet with an index above its count", Stat::BadPacket,
         [] { return RunDatagrams({UdpPacket(1, 2, 3, HeaderFreePattern(10))}); }, 0, 0},
        {"datagram: split message over the host's limit", Stat::FrameTooLong,
         [] {
             const Bytes data = HeaderFreePattern(kFull);
             // The two full packets together pass the limit of one; the small single packet after
             // them shows that the reassembler carries on.
             return RunDatagrams({UdpPacket(1, 2, 1, data), UdpPacket(1, 2, 2, data),
                                  UdpPacket(0, 1, 1, HeaderFreePattern(10))},
                                 kFull);
         },
         2 * kFull, 1},
        {"datagram: no memory for the split message", Stat::SplitDropped,
         [] {
             const Bytes data = HeaderFreePattern(kFull);
             return RunDatagrams({UdpPacket(1, 2, 1, data), UdpPacket(1, 2, 2, data),
                                  UdpPacket(0, 1, 1, HeaderFreePattern(10))},
                                 SplitCollector::kDefaultMaxMessageLength,
                                 wiretest::AllocFaults::FailingResize({1}));
         },
         0, 1},
    };
}

TEST(SocketStats, EachDropRuleMovesItsCountByExactlyOne)
{
    for (const DropCase& c : DropCases()) {
        SCOPED_TRACE(c.name);
        const S_SOCKSTATS stats = c.run();
        for (const StatField& f : kStatFields) {
            // Counts that are not drops may move freely here, and the dropped bytes have their own
            // exact check below.
            if (!f.bDrop || f.field == &S_SOCKSTATS::ullBytesDropped)
                continue;
            // A field's place in kStatFields is compared with the value of its Stat, so the table
            // and the enum must keep the same order.
            const bool bMoved = static_cast<int>(&f - kStatFields) == static_cast<int>(c.stat);
            EXPECT_EQ(stats.*f.field, bMoved ? 1u : 0u) << f.name;
        }
        EXPECT_EQ(stats.ullBytesDropped, c.nBytesDropped);
        EXPECT_EQ(stats.ullMsgRecv, c.nDelivered);
    }
}

// Reads that drop nothing move no drop count, however the stream is cut.
TEST(SocketStats, CleanStreamsCountDeliveriesOnly)
{
    const Bytes frames = Concat(
        {Frame(1, HeaderFreePattern(3000)), Frame(2, {}), Frame(3, HeaderFreePattern(70000))});
    std::vector<Bytes> reads;
    // The frames take 73,024 bytes with their three headers, giving 73 reads of 1000 and one of
    // 24. The cuts fall inside headers and data alike; std::min keeps the last read within the
    // buffer.
    for (std::size_t i = 0; i < frames.size(); i += 1000)
        reads.emplace_back(frames.begin() + i, frames.begin() + std::min(frames.size(), i + 1000));
    const S_SOCKSTATS framed = RunFrames(reads);
    EXPECT_FALSE(DropsMoved(S_SOCKSTATS{}, framed));
    EXPECT_EQ(framed.ullMsgRecv, 3u);
    // Data bytes alone, 3000 + 0 + 70000; the 24 header bytes are not counted.
    EXPECT_EQ(framed.ullBytesRecv, 73000u);

    const wiretest::Split split(3, 5, 3, 40, PACKTYPE_TCP);
    // Packets 2 and 3 share one read, so the reader must also split packets that arrive together.
    const S_SOCKSTATS packets = RunPacketStream(
        {split.P(1), Concat({split.P(2), split.P(3)}), Packet(0, 1, 1, 1, HeaderFreePattern(9))});
    EXPECT_FALSE(DropsMoved(S_SOCKSTATS{}, packets));
    EXPECT_EQ(packets.ullMsgRecv, 2u);
    EXPECT_EQ(packets.ullBytesRecv, split.msg.size() + 9);
}

// A transport that takes nTake bytes of each call up to a total, then fails.
class LimitedTransport : public FrameTransport {
public:
    explicit LimitedTransport(long long nAllowed) : m_nLeft(nAllowed) {}
    int Transmit(const BYTE*, int nLen, bool) override
    {
        if (m_nLeft <= 0)
            return SOCKET_ERROR;
        // Takes less than asked when the allowance runs short, so the caller sees a partial send
        // first and the error on its next call.
        const int nTaken = static_cast<int>(std::min<long long>(nLen, m_nLeft));
        m_nLeft -= nTaken;
        return nTaken;
    }
    // A reset connection is a lasting error. The allowance is never refilled, so a caller that
    // kept retrying would not finish.
    int LastError() override { return WSAECONNRESET; }
    void WaitBeforeRetry() override {}

private:
    long long m_nLeft;
};

TEST(SocketStats, FrameSendsCountWhatReallyWentOut)
{
    struct Case {
        const char* name;
        DWORD dwLen;
        long long nAllowed;  // bytes the transport takes, header included
        bool bWhole;
        ULONGLONG nBytes;
    };
    // The header is 8 bytes: with 5 allowed no data goes out and 0 bytes count, while 8 + 1234
    // allowed gives 1234. An empty message still needs its header sent to count as sent.
    const Case cases[] = {
        {"whole", 5000, 1 << 20, true, 5000},
        {"empty, whole", 0, 1 << 20, true, 0},
        {"empty, header failed", 0, 0, false, 0},
        {"header cut short", 100, 5, false, 0},
        {"message cut short", 5000, 8 + 1234, false, 1234},
    };
    const Bytes msg = HeaderFreePattern(5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StatsCounters counters;
        LimitedTransport transport(c.nAllowed);
        WriteFrame(transport, c.dwLen, msg.data(), 1, &counters);
        EXPECT_EQ(counters.Get(Stat::MsgSent), c.bWhole ? 1u : 0u);
        EXPECT_EQ(counters.Get(Stat::SendFailed), c.bWhole ? 0u : 1u);
        EXPECT_EQ(counters.Get(Stat::BytesSent), c.nBytes);
    }
}

// Fails the packets numbered in failing (from 0).
class FailingTransport : public PacketTransport {
public:
    explicit FailingTransport(std::vector<int> failing) : m_failing(std::move(failing)) {}

protected:
    int Transmit(const BYTE*, const BYTE*, DWORD dwDataLen) override
    {
        // Advances for failed packets too, so the numbers in m_failing refer to attempts, not
        // successes.
        const int n = m_nPackets++;
        for (int f : m_failing)
            if (f == n)
                return -1;
        return static_cast<int>(dwDataLen);
    }
    BYTE PackType() const override { return PACKTYPE_TCP; }
    DWORD SenderIP() const override { return 0; }

private:
    std::vector<int> m_failing;
    int m_nPackets = 0;
};

// The design's result counts -1 for a failed packet; the count of bytes sent does not.
TEST(SocketStats, PacketSendsCountTheDataBytesThatWentOut)
{
    // Three full packets and one of 100 bytes. Number 1, a full one, fails and the rest still go
    // out: 2 * kFull + 100 bytes, with the result one lower for the -1.
    const Bytes msg = HeaderFreePattern(3 * kFull + 100);
    StatsCounters counters;
    FailingTransport sender({1});
    EXPECT_EQ(WriteMessage(sender, static_cast<DWORD>(msg.size()), msg.data(), 1, &counters),
              2 * kFull + 100 - 1);
    EXPECT_EQ(counters.Get(Stat::SendFailed), 1u);
    EXPECT_EQ(counters.Get(Stat::BytesSent), 2u * kFull + 100);

    // The counters are shared with the first sender, so the totals below include its bytes. Two
    // messages sent, not three, shows that the one with a failed packet did not count.
    FailingTransport clean({});
    WriteMessage(clean, static_cast<DWORD>(msg.size()), msg.data(), 1, &counters);
    WritePacket(clean, 10, msg.data(), 1, 0, 1, 1, &counters);
    EXPECT_EQ(counters.Get(Stat::MsgSent), 2u);
    EXPECT_EQ(counters.Get(Stat::BytesSent), 2u * kFull + 100 + msg.size() + 10);
    // One byte over the longest message is refused and counted as a failed send; the null pointer
    // would be fatal if the data were read.
    WriteMessage(clean, PACK_MAX_MESSAGE + 1, nullptr, 1, &counters);
    EXPECT_EQ(counters.Get(Stat::SendFailed), 2u);
}

TEST(SocketStats, SumsAndDropChecksCoverEveryField)
{
    S_SOCKSTATS part{};
    for (const StatField& f : kStatFields)
        part.*f.field = 2;
    // Every field starts at 2, so adding an equal part gives 4 for a sum and leaves 2 for a peak.
    S_SOCKSTATS total = part;
    AddStats(total, part);
    // A peak of the sum is the largest of the parts, whichever comes first.
    S_SOCKSTATS higher = part;
    for (const StatField& f : kStatFields)
        if (f.bPeak)
            higher.*f.field = 5;
    S_SOCKSTATS peaks = part;
    // The larger part comes between two smaller ones: a peak must rise from 2 to 5 and stay there,
    // while a sum reaches 2 + 2 + 2 = 6.
    AddStats(peaks, higher);
    AddStats(peaks, part);
    // The same three parts go through the live counters, which must combine them just as AddStats
    // does.
    StatsCounters counters;
    counters.AddAll(part);
    counters.AddAll(higher);
    counters.AddAll(part);
    const S_SOCKSTATS taken = counters.Snapshot();
    for (const StatField& f : kStatFields) {
        EXPECT_EQ(total.*f.field, f.bPeak ? 2u : 4u) << f.name;
        EXPECT_EQ(peaks.*f.field, f.bPeak ? 5u : 6u) << f.name;
        EXPECT_EQ(taken.*f.field, f.bPeak ? 5u : 6u) << f.name;
        // Raises one field at a time from an equal start, so the check must answer true for each
        // drop field alone and false for each of the others.
        S_SOCKSTATS moved = part;
        ++(moved.*f.field);
        EXPECT_EQ(DropsMoved(part, moved), f.bDrop) << f.name;
    }
}

}  // namespace
