// sockcat's packet TCP commands (--packet), run as a child process against a peer written
// from the packet wire format alone.

#include "SockcatTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace testing_support;
constexpr std::uint8_t kTcpTag = 0x22;
constexpr std::size_t kMiB = 1024 * 1024;

// Packets as a TCP peer sends them; the peer's address plays no part at the receiver.
std::string Packets(std::uint16_t type, std::string_view message)
{
    return EncodePackets(Packetise(kTcpTag, type, message, 0));
}

WirePacket Packet(std::uint8_t split, std::uint16_t type, std::uint16_t count, std::uint16_t index,
                  std::string data)
{
    return WirePacket{kTcpTag, split, type, count, index, 0, std::move(data)};
}

// sockcat --packet connect against a listener of the test's own.
class SockcatPacketConnect : public SockcatConnectTest {
protected:
    void Start(const std::vector<std::string>& extra = {}) { StartConnect({"--packet"}, extra); }
    void Send(const std::string& bytes) { ASSERT_TRUE(m_peer.SendAll(bytes, Soon())); }
    void WaitPrinted(std::size_t lines)
    {
        ASSERT_TRUE(m_child->WaitStdout(HasLines(lines), Soon()))
            << "printed: " << m_child->Stdout().substr(0, 400) << "\nstderr: " << m_child->Stderr();
    }
};

TEST_F(SockcatPacketConnect, SendsInputLinesAsPacketsByteForByte)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::uint32_t ip = LocalIPv4();
    const std::vector<WireFrame> messages = {
        {7, "hello"},
        {0, ""},
        {0x0102, PatternText(2 * 2984 + 32, 1)},
        {9, PatternText(2984, 2)},
        {3, PatternText(2983, 3)},
        {65535, PatternText(2985, 4)},
        {802, PatternText(kMiB, 5)},
    };
    std::string input, expected;
    for (const auto& m : messages) {
        input += MessageLine(m.type, m.bytes);
        expected += EncodePackets(Packetise(kTcpTag, m.type, m.bytes, ip));
    }
    m_child->Write(input);
    std::string received;
    ASSERT_TRUE(m_peer.ReadExactly(expected.size(), received, Soon())) << m_child->Stderr();
    EXPECT_TRUE(BytesEqual(received, expected));

    // The two headers of the format's own examples, byte for byte.
    std::string address(reinterpret_cast<const char*>(&ip), 4);
    EXPECT_EQ(received.substr(0, 16),
              std::string("\x22\x00\x07\x00\x01\x00\x01\x00\x05\x00\x00\x00", 12) + address);
    const std::size_t third =
        21 + 16 + 2 * (16 + 2984);  // behind "hello", the empty one and two full packets
    EXPECT_EQ(received.substr(third, 16),
              std::string("\x22\x01\x02\x01\x03\x00\x03\x00\x20\x00\x00\x00", 12) + address);

    m_peer.ShutdownWrite();
    std::string rest;
    EXPECT_TRUE(m_peer.WaitClosed(rest, Soon()));
    EXPECT_EQ(rest.size(), 0u) << "nothing more than the packets of the messages";
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
}

TEST_F(SockcatPacketConnect, PausesAfterEveryFullPacket)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    constexpr int kFull = 40;
    const std::string message = PatternText(kFull * 2984 + 1, 9);
    const std::string expected = EncodePackets(Packetise(kTcpTag, 4, message, LocalIPv4()));
    const auto written = std::chrono::steady_clock::now();
    m_child->Write(MessageLine(4, message));
    std::string received;
    ASSERT_TRUE(m_peer.ReadExactly(expected.size(), received, Soon())) << m_child->Stderr();
    // The last packet leaves only after 40 pauses of 5 ms; nothing can make it come sooner.
    EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::milliseconds(kFull * 5));
    EXPECT_TRUE(BytesEqual(received, expected));
    CloseAndExpect("");
}

TEST_F(SockcatPacketConnect, PrintsMessagesWhosePacketsArriveInPieces)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::vector<WireFrame> messages = {
        {1, PatternText(10, 11)},
        {0x0102, PatternText(2 * 2984 + 100, 12)},
        {2, ""},
        {3, PatternText(2983, 13)},
        {4, PatternText(2984, 14)},
        {5, "x"},
        {6, ""},
    };
    std::string stream;
    std::vector<std::size_t> ends;
    for (const auto& m : messages) {
        stream += Packets(m.type, m.bytes);
        ends.push_back(stream.size());
    }
    // Each piece ends one message and carries the first bytes of the next packet: inside
    // its header, the header exactly, or a byte of its data. The next piece goes only once
    // the message it ends has been printed, so the carried bytes wait in the reader alone.
    const std::size_t into[] = {1, 15, 16, 17, 5, 16};
    std::size_t from = 0;
    std::string expected;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::size_t to = ends[i];
        if (i + 1 < messages.size())
            to = std::min(ends[i] + into[i % std::size(into)], ends[i + 1] - 1);
        ASSERT_NO_FATAL_FAILURE(Send(stream.substr(from, to - from)));
        from = to;
        expected += MessageLine(messages[i].type, messages[i].bytes);
        ASSERT_NO_FATAL_FAILURE(WaitPrinted(i + 1)) << "message " << i + 1;
        ASSERT_TRUE(BytesEqual(m_child->Stdout(), expected)) << "after piece " << i + 1;
    }
    CloseAndExpect(expected);
}

TEST_F(SockcatPacketConnect, PrintsCoalescedPacketsInOrder)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<WireFrame> messages;
    std::string stream;
    for (int i = 0; i < 120; ++i) {
        const std::size_t length = i % 5 == 0 ? 0 : (i * 997) % 9000;
        messages.push_back({static_cast<std::uint16_t>(i * 541), PatternText(length, 100 + i)});
        stream += Packets(messages.back().type, messages.back().bytes);
    }
    ASSERT_NO_FATAL_FAILURE(Send(stream));
    ASSERT_NO_FATAL_FAILURE(WaitPrinted(messages.size()));
    CloseAndExpect(Lines(messages));
}

TEST_F(SockcatPacketConnect, PrintsAnEmptyPacketBehindAnotherInTheSameRead)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::vector<WireFrame> messages = {{5, "abc"}, {6, ""}, {7, ""}};
    ASSERT_NO_FATAL_FAILURE(Send(Packets(5, "abc") + Packets(6, "") + Packets(7, "")));
    // Nothing follows: the bare 16-byte packets that end the read must not wait for more.
    ASSERT_NO_FATAL_FAILURE(WaitPrinted(messages.size()));
    CloseAndExpect(Lines(messages));
}

TEST_F(SockcatPacketConnect, DeliversOnlyMessagesCollectedFromTheirFirstPacket)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string lostFirst = PatternText(3 * 2984, 21);
    const std::string interrupted = PatternText(5 * 2984, 22);
    const std::string whole = PatternText(2 * 2984 + 7, 23);
    std::vector<WirePacket> packets;
    // Packets 2 and 3 of a message whose packet 1 was lost: collected, never delivered.
    const auto lost = Packetise(kTcpTag, 1, lostFirst, 0);
    packets.insert(packets.end(), lost.begin() + 1, lost.end());
    // Packets 1 to 3 of a 5-packet message, cut short by packet 1 of the next message.
    const auto cut = Packetise(kTcpTag, 2, interrupted, 0);
    packets.insert(packets.end(), cut.begin(), cut.begin() + 3);
    const auto next = Packetise(kTcpTag, 3, whole, 0);
    packets.insert(packets.end(), next.begin(), next.end());
    packets.push_back(Packet(0, 4, 1, 1, "end"));
    ASSERT_NO_FATAL_FAILURE(Send(EncodePackets(packets)));
    ASSERT_NO_FATAL_FAILURE(WaitPrinted(2));
    CloseAndExpect(MessageLine(3, whole) + MessageLine(4, "end"));
}

// A split message whose packets change their data type is two messages' packets: dropped.
TEST_F(SockcatPacketConnect, DropsASplitMessageWhosePacketsChangeTheirType)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string message = PatternText(2 * 2984 + 5, 31);
    auto packets = Packetise(kTcpTag, 10, message, 0);
    packets[1].type = 11;
    packets[2].type = 12;
    ASSERT_NO_FATAL_FAILURE(
        Send(EncodePackets(packets) + EncodePackets(Packetise(kTcpTag, 13, message, 0))));
    ASSERT_NO_FATAL_FAILURE(WaitPrinted(1));
    CloseAndExpect(MessageLine(13, message));
}

TEST_F(SockcatPacketConnect, DropsTheRestOfAReadBehindABadHeader)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Behind a good packet: a header whose index is above its count, then one that claims
    // more than 2984 data bytes. What follows each in its read is never delivered; the next
    // read starts afresh.
    const WirePacket badIndex = Packet(1, 8, 2, 3, "abcd");
    std::string badLength = EncodePacket(Packet(0, 9, 1, 1, ""));
    badLength[8] = static_cast<char>(2985 & 0xff);
    badLength[9] = static_cast<char>(2985 >> 8);
    const std::pair<std::string, std::string> reads[] = {
        {Packets(1, "first") + EncodePacket(badIndex) + Packets(66, "hidden"),
         Packets(2, "second")},
        {Packets(3, "third") + badLength + std::string(40, 'z') + Packets(67, "hidden"),
         Packets(4, "fourth")},
    };
    std::size_t printed = 0;
    for (const auto& [withBadHeader, after] : reads) {
        ASSERT_NO_FATAL_FAILURE(Send(withBadHeader));
        ASSERT_NO_FATAL_FAILURE(WaitPrinted(++printed));
        ASSERT_NO_FATAL_FAILURE(Send(after));
        ASSERT_NO_FATAL_FAILURE(WaitPrinted(++printed));
    }
    CloseAndExpect(MessageLine(1, "first") + MessageLine(2, "second") + MessageLine(3, "third") +
                   MessageLine(4, "fourth"));
}

TEST_F(SockcatPacketConnect, DropsAMessageThatOutgrowsThePacketCountItBeganWith)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Packet 1 announces 2 packets; the packets after it claim 3: the third would overrun
    // the room that packet 1 made, so the message is dropped.
    const std::vector<WirePacket> packets = {
        Packet(1, 5, 2, 1, PatternText(2984, 41)),
        Packet(1, 5, 3, 2, PatternText(2984, 42)),
        Packet(1, 5, 3, 3, PatternText(2984, 43)),
        Packet(0, 6, 1, 1, "after"),
    };
    ASSERT_NO_FATAL_FAILURE(Send(EncodePackets(packets)));
    ASSERT_NO_FATAL_FAILURE(WaitPrinted(1));
    CloseAndExpect(MessageLine(6, "after"));
}

TEST_F(SockcatPacketConnect, EchoesWithSendDataExAndTheMessagesOwnType)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--echo"}));
    const std::vector<WireFrame> messages = {
        {0, ""}, {7, "seven"}, {65535, PatternText(3 * 2984 + 1, 51)}};
    std::string stream;
    for (const auto& m : messages)
        stream += Packets(m.type, m.bytes);
    ASSERT_NO_FATAL_FAILURE(Send(stream));
    const std::uint32_t ip = LocalIPv4();
    std::string expected;
    for (const auto& m : messages)
        expected += EncodePackets(Packetise(kTcpTag, m.type, m.bytes, ip));
    std::string echoed;
    ASSERT_TRUE(m_peer.ReadExactly(expected.size(), echoed, Soon())) << m_child->Stderr();
    EXPECT_TRUE(BytesEqual(echoed, expected));
    CloseAndExpect(Lines(messages));
}

TEST(SockcatPacketListen, SendsToEveryClientInAcceptOrder)
{
    auto child = StartSockcat({"--packet", "listen", "0", "--bind", "127.0.0.1", "--clients", "3"});
    const std::uint16_t port = ListeningPort(*child);
    ASSERT_NE(port, 0) << child->Stderr();
    std::vector<TcpConn> clients;
    for (int k = 1; k <= 3; ++k) {
        clients.push_back(TcpConn::Connect(port));
        ASSERT_TRUE(clients.back().Valid());
        ASSERT_TRUE(
            child->WaitStderr(Contains("client " + std::to_string(k) + " connected"), Soon()))
            << child->Stderr();
    }
    // Whole packets only, so each client's send ends with a 5 ms pause before the next
    // client's begins; small enough to sit whole in a client's receive buffer.
    const WireFrame toAll{0, PatternText(20 * 2984, 61)};   // SendDataAllClient: type 0
    const WireFrame toEach{7, PatternText(20 * 2984, 62)};  // each client's SendDataEx
    child->Write(MessageLine(toAll.type, toAll.bytes) + MessageLine(toEach.type, toEach.bytes) +
                 "5 0102\n");

    const std::uint32_t ip = LocalIPv4();
    for (const WireFrame& m : {toAll, toEach, WireFrame{5, "\x01\x02"}}) {
        SCOPED_TRACE("type " + std::to_string(m.type));
        const std::string expected = EncodePackets(Packetise(kTcpTag, m.type, m.bytes, ip));
        // Once a client has a first byte of a long message, the client before it has all of
        // it: its last packet left at least one 5 ms pause earlier.
        for (std::size_t k = 1; k < clients.size() && m.bytes.size() >= 2984; ++k) {
            ASSERT_TRUE(clients[k].WaitReadable(Soon())) << child->Stderr();
            EXPECT_GE(clients[k - 1].Pending(), expected.size())
                << "client " << k << " is not done";
        }
        for (auto& client : clients) {
            std::string received;
            ASSERT_TRUE(client.ReadExactly(expected.size(), received, Soon())) << child->Stderr();
            EXPECT_TRUE(BytesEqual(received, expected));
        }
    }
    child->Signal(SIGTERM);
    EXPECT_EQ(child->WaitExit(Soon()), 0) << child->Stderr();
}

}  // namespace
