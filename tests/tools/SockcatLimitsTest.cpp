// sockcat's connection limits (--send-queue, --send-timeout, --receive-timeout) on listen
// and connect: a peer that stops reading holds up nobody but itself, and what it misses is
// counted. Run as a child process against peers written from the wire formats alone.

#include "SockcatTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

namespace {

using namespace testing_support;

constexpr std::size_t kMiB = 1u << 20;

// Messages of one packet each (shorter than a packet's data), so that a packet stream and
// a frame stream carry the same messages; each begins with its number, little-endian.
constexpr std::size_t kMessageSize = 2900;

std::string NumberedMessage(std::uint32_t number)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(number >> (8 * i));
    return bytes + PatternText(kMessageSize - 4, number);
}

// The number a message holds, once its bytes are checked against it; false when they are
// not what NumberedMessage makes.
bool NumberOf(const std::string& bytes, std::uint32_t& number)
{
    if (bytes.size() != kMessageSize)
        return false;
    number = 0;
    for (int i = 0; i < 4; ++i)
        number |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
    return bytes == NumberedMessage(number);
}

// The messages of a stream of either family.
class MessageReader {
public:
    explicit MessageReader(bool packet) : m_packet(packet) {}

    // The next message's bytes; false at the deadline or when the peer closes.
    bool Next(TcpConn& conn, std::string& bytes, Deadline deadline)
    {
        for (;;) {
            if (m_packet) {
                WirePacket packet;
                if (m_packets.Next(packet)) {
                    bytes = packet.data;
                    return packet.split == 0;
                }
            } else {
                WireFrame frame;
                if (m_frames.Next(frame)) {
                    bytes = frame.bytes;
                    return true;
                }
                if (m_frames.BadMagic())
                    return false;
            }
            bool closed = false;
            const std::string more = conn.ReadSome(deadline, closed);
            if (more.empty())
                return false;
            m_frames.Feed(more);
            m_packets.Feed(more);
        }
    }

private:
    bool m_packet;
    FrameParser m_frames;
    PacketParser m_packets;
};

// The value of `key` in the last "stats" line, once `lines` of them have come; -1 when they
// do not come.
long long LastStat(ChildProcess& child, std::size_t lines, const std::string& key)
{
    if (!child.WaitStderr(
            [&](const std::string& err) { return StatsLines(err, "stats").size() >= lines; },
            Soon()))
        return -1;
    const KeyValues last = StatsLines(child.Stderr(), "stats").back();
    const auto it = last.find(key);
    return it == last.end() ? 0 : std::stoll(it->second);
}

struct Family {
    const char* name;
    bool packet;
};
constexpr Family kFamilies[] = {{"framed", false}, {"packet", true}};

// listen with a send queue, to a client that reads everything and one that reads nothing:
// the reader gets every message in order while the other's queue overflows; the drops are
// counted, and what the stalled client gets once it reads is whole messages in order, with
// gaps exactly as many as were counted. The listener goes on serving both.
TEST(SockcatLimits, ListenQueueDropsOnlyForTheClientThatStopsReading)
{
    constexpr std::size_t kQueue = kMiB;
    // Past what the stalled client's socket buffers and queue can hold, however the system
    // sizes the buffers.
    const auto total =
        static_cast<std::uint32_t>((LargestSendBuffer() + kQueue + 2 * kMiB) / kMessageSize);
    // The reader reads each batch before the next is written, so its own queue never fills.
    constexpr std::uint32_t kBatch = 64;
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        std::vector<std::string> args = {
            "listen",    "0",    "--bind",       "127.0.0.1",
            "--clients", "2",    "--send-queue", std::to_string(kQueue),
            "--stats",   "0.05", "--quiet"};
        if (family.packet)
            args.insert(args.begin(), "--packet");
        auto child = StartSockcat(args);
        const std::uint16_t port = ListeningPort(*child);
        ASSERT_NE(port, 0) << child->Stderr();
        TcpConn reader = TcpConn::Connect(port);
        TcpConn stalled = TcpConn::Connect(port, 4096);
        ASSERT_TRUE(child->WaitStderr(Contains("client 2 connected"), Soon())) << child->Stderr();

        MessageReader readerStream(family.packet);
        for (std::uint32_t first = 0; first < total; first += kBatch) {
            const std::uint32_t end = std::min(total, first + kBatch);
            std::string lines;
            for (std::uint32_t n = first; n < end; ++n)
                lines += MessageLine(0, NumberedMessage(n));
            child->Write(std::move(lines));
            for (std::uint32_t n = first; n < end; ++n) {
                std::string bytes;
                std::uint32_t number = 0;
                ASSERT_TRUE(readerStream.Next(reader, bytes, Soon())) << "message " << n;
                ASSERT_TRUE(NumberOf(bytes, number) && number == n) << "message " << n;
            }
        }
        // Every send to the stalled client has been made by now: a stats line written after
        // this has its final count.
        const std::size_t linesSoFar = StatsLines(child->Stderr(), "stats").size();
        const long long dropped = LastStat(*child, linesSoFar + 2, "queue_dropped");
        ASSERT_GT(dropped, 0) << child->Stderr();
        ASSERT_LT(dropped, total);
        EXPECT_LE(LastStat(*child, linesSoFar + 2, "queue_peak"), static_cast<long long>(kQueue));

        MessageReader stalledStream(family.packet);
        std::int64_t previous = -1;
        for (std::uint32_t i = 0; i < total - static_cast<std::uint32_t>(dropped); ++i) {
            std::string bytes;
            std::uint32_t number = 0;
            ASSERT_TRUE(stalledStream.Next(stalled, bytes, Soon())) << "message " << i;
            ASSERT_TRUE(NumberOf(bytes, number)) << "message " << i << " is not whole";
            ASSERT_GT(static_cast<std::int64_t>(number), previous) << "out of order";
            previous = number;
        }
        // Nothing more was held back: the next message reaches both, next in line.
        child->Write(MessageLine(0, NumberedMessage(total)));
        for (auto* stream : {&readerStream, &stalledStream}) {
            std::string bytes;
            std::uint32_t number = 0;
            TcpConn& conn = stream == &readerStream ? reader : stalled;
            ASSERT_TRUE(stream->Next(conn, bytes, Soon()));
            EXPECT_TRUE(NumberOf(bytes, number) && number == total);
        }
        const std::string err = child->Stderr();
        EXPECT_NE(err.find("client 2: send queue full"), std::string::npos) << err;
        EXPECT_EQ(err.find("client 1: send queue full"), std::string::npos) << err;
        child->Signal(SIGTERM);
        EXPECT_EQ(child->WaitExit(Soon()), 0) << child->Stderr();
        const std::vector<KeyValues> summary = StatsLines(child->Stderr(), "summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].at("queue_dropped"), std::to_string(dropped));
    }
}

// A file of `size` bytes in `dir`, for input lines "TYPE @PATH".
std::string BigFile(const std::filesystem::path& dir, std::size_t size)
{
    const auto file = dir / "big.bin";
    std::ofstream(file, std::ios::binary) << PatternText(size, 7);
    return file.string();
}

// connect with a queue to a server that reads nothing: the queue fills and drops, makes no
// progress, and the send time limit ends the connection; connect says so, with what it
// dropped, and fails.
TEST(SockcatLimits, ConnectQueueToAStalledServerEndsAfterItsSendTimeout)
{
    const auto dir = ScratchDir();
    const std::string file = BigFile(dir, kMiB);
    constexpr std::size_t kQueue = 2 * kMiB + 64;
    TcpListener listener(4096);
    auto child =
        StartSockcat({"connect", "127.0.0.1", std::to_string(listener.Port()), "--send-queue",
                      std::to_string(kQueue), "--send-timeout", "300", "--stats", "3600"});
    TcpConn peer = listener.Accept(Soon());
    ASSERT_TRUE(peer.Valid()) << child->Stderr();
    const std::size_t messages = (LargestSendBuffer() + kQueue) / kMiB + 3;
    std::string lines;
    for (std::size_t i = 0; i < messages; ++i)
        lines += "5 @" + file + "\n";
    child->Write(lines);
    child->CloseStdin();

    EXPECT_EQ(child->WaitExit(Soon()), 1) << child->Stderr();
    const std::string err = child->Stderr();
    EXPECT_NE(err.find("server: send queue full"), std::string::npos) << err;
    EXPECT_NE(err.find("server: connection ended: its sends made no progress for 300 ms"),
              std::string::npos)
        << err;
    const std::vector<KeyValues> summary = StatsLines(err, "summary");
    ASSERT_EQ(summary.size(), 1u) << err;
    EXPECT_EQ(summary[0].at("send_stalled"), "1");
    const std::string dropped = summary[0].at("queue_dropped");
    EXPECT_GE(std::stoull(dropped), 1u);
    EXPECT_NE(err.find("sockcat: " + dropped + " message"), std::string::npos) << err;
    EXPECT_NE(err.find("dropped from the send queue"), std::string::npos) << err;
    EXPECT_EQ(err.find("sending side is closed"), std::string::npos) << err;
    std::filesystem::remove_all(dir);
}

// connect with a queue ends its sending side only once the queue has gone out: the server,
// reading late, gets every message whole and then the end of the stream.
TEST(SockcatLimits, ConnectQueueGoesOutWholeBeforeTheSendingSideEnds)
{
    const auto dir = ScratchDir();
    const std::string file = BigFile(dir, kMiB);
    // More than the sockets' buffers hold, so that some is queued as the input ends.
    const std::size_t messages = LargestSendBuffer() / kMiB + 4;
    TcpListener listener(4096);
    auto child = StartSockcat({"connect", "127.0.0.1", std::to_string(listener.Port()),
                               "--send-queue", std::to_string((messages + 1) * kMiB)});
    TcpConn peer = listener.Accept(Soon());
    ASSERT_TRUE(peer.Valid()) << child->Stderr();
    std::string lines;
    for (std::size_t i = 0; i < messages; ++i)
        lines += "5 @" + file + "\n";
    child->Write(lines);
    child->CloseStdin();
    ASSERT_TRUE(child->WaitStderr(Contains("bytes queued have gone out"), Soon()))
        << child->Stderr();

    FrameParser parser;
    std::vector<WireFrame> frames;
    ASSERT_TRUE(peer.ReadFrames(parser, messages, frames, Soon())) << child->Stderr();
    const std::string expected = PatternText(kMiB, 7);
    for (const WireFrame& frame : frames)
        ASSERT_TRUE(frame.type == 5 && frame.bytes == expected);
    std::string rest;
    ASSERT_TRUE(peer.WaitClosed(rest, Soon()));
    EXPECT_EQ(rest, "");
    peer.Close();
    EXPECT_EQ(child->WaitExit(Soon()), 0) << child->Stderr();
    EXPECT_NE(child->Stderr().find("end of input: the sending side is closed"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// A run that ends lets its queues go out first: the echo of the message that ends a
// --count run, paced packet by packet, reaches its client whole before the close.
TEST(SockcatLimits, ListenQueueSendsTheLastEchoBeforeTheRunEnds)
{
    auto child = StartSockcat({"--packet", "listen", "0", "--bind", "127.0.0.1", "--echo",
                               "--count", "1", "--send-queue", "1048576", "--quiet"});
    const std::uint16_t port = ListeningPort(*child);
    ASSERT_NE(port, 0) << child->Stderr();
    TcpConn client = TcpConn::Connect(port);
    // 40 full packets: a 5 ms pause after each, so the echo is still queued as --count ends.
    const std::string message = PatternText(40 * kPacketData, 3);
    ASSERT_TRUE(client.SendAll(EncodePackets(Packetise(0x22, 9, message, 0)), Soon()));
    EXPECT_EQ(child->WaitExit(Soon()), 0) << child->Stderr();
    std::string echoed;
    ASSERT_TRUE(client.WaitClosed(echoed, Soon()));
    PacketParser parser;
    parser.Feed(echoed);
    std::string collected;
    for (WirePacket packet; parser.Next(packet);) {
        EXPECT_EQ(packet.type, 9);
        collected += packet.data;
    }
    EXPECT_TRUE(BytesEqual(collected, message));
}

// A peer that sends 3 bytes of a header and stops is ended by the receive time limit, and
// counted; listen goes on (a client that sends a whole message is served), connect fails.
TEST(SockcatLimits, ReceiveTimeoutEndsAPeerThatStopsInsideAHeader)
{
    const std::string partial = EncodeFrame(1, "abc").substr(0, 3);
    const std::string whole = EncodeFrame(2, "whole");
    const std::string ended = "connection ended: part of a message came, then nothing for 200 ms";
    for (const bool packet : {false, true}) {
        SCOPED_TRACE(packet ? "packet listen" : "framed listen");
        std::vector<std::string> args = {
            "listen", "0", "--bind", "127.0.0.1", "--receive-timeout", "200", "--stats", "0.05"};
        if (packet)
            args.insert(args.begin(), "--packet");
        auto child = StartSockcat(args);
        const std::uint16_t port = ListeningPort(*child);
        ASSERT_NE(port, 0) << child->Stderr();
        TcpConn stops = TcpConn::Connect(port);
        TcpConn silent = TcpConn::Connect(port);
        ASSERT_TRUE(stops.SendAll(partial, Soon()));
        std::string rest;
        ASSERT_TRUE(stops.WaitClosed(rest, Soon())) << child->Stderr();
        ASSERT_TRUE(child->WaitStderr(Contains("client 1: " + ended), Soon())) << child->Stderr();
        TcpConn next = TcpConn::Connect(port);
        const std::string message = packet ? EncodePackets(Packetise(0x22, 2, "whole", 0)) : whole;
        ASSERT_TRUE(next.SendAll(message, Soon()));
        ASSERT_TRUE(child->WaitStdout(Contains(MessageLine(2, "whole")), Soon()))
            << child->Stderr();
        child->Signal(SIGTERM);
        EXPECT_EQ(child->WaitExit(Soon()), 0) << child->Stderr();
        const std::vector<KeyValues> summary = StatsLines(child->Stderr(), "summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].at("receive_stalled"), "1") << "the silent client stays";
        EXPECT_EQ(child->Stderr().find("client 2: connection ended"), std::string::npos);
    }
    {
        SCOPED_TRACE("framed connect");
        TcpListener listener;
        auto child = StartSockcat(
            {"connect", "127.0.0.1", std::to_string(listener.Port()), "--receive-timeout", "200"});
        TcpConn peer = listener.Accept(Soon());
        ASSERT_TRUE(peer.Valid()) << child->Stderr();
        ASSERT_TRUE(peer.SendAll(partial, Soon()));
        EXPECT_EQ(child->WaitExit(Soon()), 1) << child->Stderr();
        EXPECT_NE(child->Stderr().find("server: " + ended), std::string::npos) << child->Stderr();
    }
}

}  // namespace
