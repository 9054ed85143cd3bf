// sockcat mcast, run as a child process against a group member written from the wire
// formats alone. CTest runs each case in a network namespace of its own (run_in_netns.sh);
// every datagram goes through interface 127.0.0.1.

#include "McastPeer.h"
#include "SockcatTestSupport.h"
#include "support/Ports.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>

namespace {

using namespace testing_support;
// Checks both directions of a multicast link. In the send tests, input lines given to the child
// come back as datagrams that m_peer collects; in the receive tests, datagrams from m_peer come
// back as lines on the child's stdout. Expected bytes are built separately by the test helpers and
// compared whole. The framed family puts a message's header and its bytes in separate datagrams,
// while the packet family puts a 16-byte header and up to 2984 data bytes in each one. A run
// depends on its order: namespace check, start, wait for the join, traffic, then the exit code.
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::uint8_t kUdpTag = 2;

// Inside a namespace of its own, not the machine's: another one than that of process 1
// where that can be read, else one whose only interface is loopback, as in a new namespace.
bool InOwnNetworkNamespace()
{
    // The two inode numbers identify the namespaces, because stat follows the /proc links to the
    // namespace objects themselves. An unprivileged process may be refused the link of process 1;
    // the interface list decides then.
    struct stat own {
    }, machine{};
    if (::stat("/proc/self/ns/net", &own) == 0 && ::stat("/proc/1/ns/net", &machine) == 0)
        return own.st_ino != machine.st_ino;
    struct if_nameindex* interfaces = ::if_nameindex();
    if (!interfaces)
        return false;
    bool onlyLoopback = true;
    // The array has no count: an entry with index 0 ends it. One interface with another name is
    // enough to make the answer false.
    for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i)
        onlyLoopback = onlyLoopback && std::string(i->if_name) == "lo";
    ::if_freenameindex(interfaces);
    return onlyLoopback;
}

// The 8-byte frame header of a message of this type and length.
std::string Header(std::uint16_t type, std::size_t length)
{
    // Encoding an empty message gives a header with length 0, and the loop then writes the real
    // length over bytes 4 to 7, lowest byte first. For 65507 (0xFFE3) they become E3 FF 00 00. The
    // message bytes are left out because they travel in a datagram of their own.
    std::string header = EncodeFrame(type, "");
    for (int i = 0; i < 4; ++i)
        header[4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return header;
}

// Holds the group member and the child under test. gtest builds a new fixture for each test, so no
// datagrams or child carry over between tests, but they do between rounds inside one test.
class SockcatMcast : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!InOwnNetworkNamespace()) {
            const char* ci = std::getenv("CI");
            // In CI a skip could pass unnoticed with nothing tested, so a wrong setup fails there.
            // Both FAIL and GTEST_SKIP return from SetUp, and gtest then does not run the test
            // body.
            if (ci && std::string(ci) == "true")
                FAIL()
                    << "multicast tests must run in a network namespace of their own (through ctest)";
            GTEST_SKIP()
                << "multicast tests run only in a network namespace of their own: run them through ctest";
        }
        ASSERT_TRUE(m_peer.Valid()) << "cannot join " << TestGroupText() << " on 127.0.0.1";
    }

    // Starts sockcat mcast on the peer's group and port and waits until it has joined.
    void Start(std::vector<std::string> extra)
    {
        // The port comes from the peer, which is constructed before SetUp runs, so both ends use
        // the same one.
        std::vector<std::string> args = {"mcast", TestGroupText(), std::to_string(m_peer.Port()),
                                         "--iface", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        // A second Start in the same test replaces the previous child, so its output and exit code
        // must be checked before that.
        m_child = StartSockcat(args);
        // Without this wait a datagram sent early would be lost, since multicast reaches only
        // members that have already joined. The assertion returns only from Start, which is why
        // callers wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(m_child->WaitStderr(Contains("joined " + TestGroupText()), Soon()))
            << m_child->Stderr();
    }
    // Reads the next n datagrams; each must have come with time-to-live 3.
    std::vector<std::string> Datagrams(std::size_t n)
    {
        std::vector<std::string> datagrams;
        for (std::size_t i = 0; i < n; ++i) {
            std::string datagram;
            int ttl = 0;
            if (!m_peer.Receive(datagram, ttl, Soon())) {
                // ASSERT macros cannot be used in a function that returns a value. The failure is
                // recorded and the loop left, which avoids another full wait for each remaining
                // datagram; the result is then shorter than n, so callers check its size before
                // indexing.
                ADD_FAILURE() << "datagram " << i + 1 << " of " << n
                              << " did not come; stderr: " << m_child->Stderr();
                break;
            }
            EXPECT_EQ(ttl, 3) << "datagram " << i + 1;
            datagrams.push_back(std::move(datagram));
        }
        return datagrams;
    }

    // Declared before the child, so it is destroyed after it.
    McastPeer m_peer{TestGroupText().c_str()};
    std::unique_ptr<ChildProcess> m_child;
};

TEST_F(SockcatMcast, FramedSendGivesAHeaderDatagramAndAMessageDatagram)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--mode", "send"}));
    // 65507 is the most a UDP datagram over IPv4 can carry: 65535 less 20 bytes of IP header and 8
    // of UDP header.
    const std::string largest = PatternText(65507, 1);
    m_child->Write("7 68656c6c6f\n3 \n1 " + Hex(PatternText(65508, 2)) + "\n65535 " + Hex(largest) +
                   "\n");
    m_child->CloseStdin();
    const std::vector<std::string> expected = {
        std::string("\x22\x03\x07\x00\x05\x00\x00\x00", 8),
        "hello",
        std::string("\x22\x03\x03\x00\x00\x00\x00\x00", 8),  // an empty message is its header alone
        Header(65535, largest.size()),
        largest,
    };
    const auto datagrams = Datagrams(expected.size());
    ASSERT_EQ(datagrams.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(BytesEqual(datagrams[i], expected[i])) << "datagram " << i + 1;
    // One byte over the largest datagram: refused before anything leaves, and the run says
    // that not all of its input went.
    EXPECT_EQ(m_child->WaitExit(Soon()), 3) << m_child->Stderr();
    EXPECT_NE(m_child->Stderr().find("line 3: message of 65508 bytes"), std::string::npos)
        << m_child->Stderr();
}

TEST_F(SockcatMcast, FramedRecvPrintsWhatTheGroupSends)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--mode", "recv", "--count", "4"}));
    const std::vector<WireFrame> messages = {
        {7, "hello"}, {3, ""}, {802, PatternText(4097, 3)}, {65535, PatternText(65507, 4)}};
    std::string expected;
    for (const auto& m : messages) {
        ASSERT_TRUE(m_peer.Send(Header(m.type, m.bytes.size())));
        if (!m.bytes.empty()) {
            ASSERT_TRUE(m_peer.Send(m.bytes));
        }
        expected += MessageLine(m.type, m.bytes);
        // Waiting for each message to be printed before sending the next keeps the socket's
        // receive buffer from filling, since UDP drops what does not fit. Only the size is checked
        // here; the bytes are compared after the exit.
        ASSERT_TRUE(m_child->WaitStdout(
            [&](const std::string& out) { return out.size() >= expected.size(); }, Soon()))
            << m_child->Stderr();
    }
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
    EXPECT_TRUE(BytesEqual(m_child->Stdout(), expected));
}

TEST_F(SockcatMcast, BothModeHearsItsOwnMessages)
{
    for (const char* family : {"framed", "packet"}) {
        SCOPED_TRACE(family);
        std::vector<std::string> args = {"--count", "3"};
        if (std::string(family) == "packet")
            args.push_back("--packet");
        ASSERT_NO_FATAL_FAILURE(Start(args));
        // Three full packets and one more byte, 8953 bytes: four datagrams in the packet family,
        // but a single data datagram in the framed one.
        const std::string big = PatternText(3 * 2984 + 1, 5);
        m_child->Write("5 0102\n6 \n9 " + Hex(big) + "\n");
        EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
        EXPECT_TRUE(BytesEqual(m_child->Stdout(), "5 0102\n6 \n" + MessageLine(9, big)));
        // The peer heard them too; drain them before the next round.
        Datagrams(std::string(family) == "packet" ? 6 : 5);
    }
}

TEST_F(SockcatMcast, PacketSendIsOneDatagramPerPacket)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--packet", "--mode", "send"}));
    const std::uint32_t ip = LocalIPv4();
    // Two full packets and a last one of 32 bytes, so the five datagrams are "hello", the empty
    // message and three parts.
    const std::string split = PatternText(2 * 2984 + 32, 6);
    m_child->Write("7 68656c6c6f\n0 \n258 " + Hex(split) + "\n");
    m_child->CloseStdin();
    std::vector<WirePacket> packets = Packetise(kUdpTag, 7, "hello", ip);
    for (const auto& more : {Packetise(kUdpTag, 0, "", ip), Packetise(kUdpTag, 0x0102, split, ip)})
        packets.insert(packets.end(), more.begin(), more.end());
    const auto datagrams = Datagrams(packets.size());
    ASSERT_EQ(datagrams.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i)
        EXPECT_TRUE(BytesEqual(datagrams[i], EncodePacket(packets[i]))) << "datagram " << i + 1;
    const std::string address(reinterpret_cast<const char*>(&ip), 4);
    // These literals check the header without relying on EncodePacket, which made the other
    // expectations. Datagram 4 is the last part of the split message: type 258 is 02 01 on the
    // wire, count and index are both 3, and the length 32 is 20 hex.
    EXPECT_EQ(datagrams[0].substr(0, 16),
              std::string("\x02\x00\x07\x00\x01\x00\x01\x00\x05\x00\x00\x00", 12) + address);
    EXPECT_EQ(datagrams[4].substr(0, 16),
              std::string("\x02\x01\x02\x01\x03\x00\x03\x00\x20\x00\x00\x00", 12) + address);
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
}

TEST_F(SockcatMcast, PacketRecvReassemblesAsTheGroupSends)
{
    const std::string one = PatternText(2984, 11), two = PatternText(2984, 12),
                      tail = PatternText(100, 13);
    auto packet = [](std::uint8_t split, std::uint16_t type, std::uint16_t count,
                     std::uint16_t index, const std::string& data) {
        return EncodePacket(WirePacket{kUdpTag, split, type, count, index, 0, data});
    };
    std::string wrongLength = packet(0, 8, 1, 1, "abcdefghij");
    // Leaves 21 of 26 bytes, the 16-byte header among them.
    wrongLength.resize(wrongLength.size() - 5);  // the header says 10 data bytes, 5 come

    struct Step {
        std::vector<std::string> datagrams;
        std::string printed;  // what sockcat prints for them
    };
    // Every step ends with a message that must be printed. A dropped message leaves no output to
    // wait for, so the one behind it shows that the child has dealt with the earlier datagrams.
    const std::vector<Step> steps = {
        {{packet(0, 7, 1, 1, "hello")}, MessageLine(7, "hello")},
        {{wrongLength, packet(0, 9, 1, 1, "")}, MessageLine(9, "")},
        {{packet(1, 1, 3, 1, one), packet(1, 1, 3, 2, two), packet(1, 1, 3, 3, tail)},
         MessageLine(1, one + two + tail)},
        // A packet lost, first or middle: the message is dropped, the next one delivered.
        {{packet(1, 2, 3, 2, two), packet(1, 2, 3, 3, tail), packet(0, 11, 1, 1, "next")},
         MessageLine(11, "next")},
        {{packet(1, 3, 3, 1, one), packet(1, 3, 3, 3, tail), packet(0, 12, 1, 1, "next")},
         MessageLine(12, "next")},
        // The last packet lost: the next packet 1 drops the message under assembly.
        {{packet(1, 4, 3, 1, one), packet(1, 4, 3, 2, two), packet(1, 5, 2, 1, one),
          packet(1, 5, 2, 2, tail)},
         MessageLine(5, one + tail)},
        // A packet repeated: out of order, so the message is dropped.
        {{packet(1, 6, 3, 1, one), packet(1, 6, 3, 2, two), packet(1, 6, 3, 2, two),
          packet(1, 6, 3, 3, tail), packet(0, 10, 1, 1, "after")},
         MessageLine(10, "after")},
    };
    ASSERT_NO_FATAL_FAILURE(Start({"--packet", "--mode", "recv"}));
    std::string expected;
    // One child takes all the steps, so reassembly state left by one step meets the next.
    for (const Step& step : steps) {
        for (const auto& datagram : step.datagrams)
            ASSERT_TRUE(m_peer.Send(datagram));
        expected += step.printed;
        ASSERT_TRUE(m_child->WaitStdout(
            [&](const std::string& out) { return out.size() >= expected.size(); }, Soon()))
            << "printed: " << m_child->Stdout().substr(0, 300) << "\nstderr: " << m_child->Stderr();
        // Exact equality, not just enough bytes, is what shows that a dropped message was not
        // printed as well.
        ASSERT_TRUE(BytesEqual(m_child->Stdout(), expected));
    }
    m_child->Signal(SIGTERM);
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
}

TEST_F(SockcatMcast, SendThreadSendsEveryMessageHandedOver)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--packet", "--send-thread", "--mode", "send"}));
    const std::uint32_t ip = LocalIPv4();
    // 2 MiB takes 703 packets, the last with 2384 bytes, and 2985 bytes takes two, one byte being
    // over a full packet. With the two short messages that makes 707 datagrams.
    const std::vector<WireFrame> messages = {
        {5, "small"}, {6, PatternText(2 * kMiB, 21)}, {7, PatternText(2985, 22)}, {8, "x"}};
    std::string input;
    std::vector<WirePacket> packets;
    std::size_t total = 0;
    for (const auto& m : messages) {
        input += MessageLine(m.type, m.bytes);
        const auto more = Packetise(kUdpTag, m.type, m.bytes, ip);
        packets.insert(packets.end(), more.begin(), more.end());
        // Counts message bytes without packet headers, as the child's report does: 5 + 2097152 +
        // 2985 + 1 = 2100143.
        total += m.bytes.size();
    }
    m_child->Write(input);
    // The input ends right after the last line, so the run must still send what the thread has
    // been handed before it exits.
    m_child->CloseStdin();
    const auto datagrams = Datagrams(packets.size());
    ASSERT_EQ(datagrams.size(), packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i)
        ASSERT_TRUE(BytesEqual(datagrams[i], EncodePacket(packets[i]))) << "datagram " << i + 1;
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
    EXPECT_NE(m_child->Stderr().find("the send thread sent " + std::to_string(total) + " bytes"),
              std::string::npos)
        << m_child->Stderr();
}

TEST_F(SockcatMcast, ASilentReceiverEndsOnASignalOrWhenIdle)
{
    for (const char* family : {"framed", "packet"}) {
        SCOPED_TRACE(family);
        std::vector<std::string> args = {"--mode", "recv"};
        if (std::string(family) == "packet")
            args.push_back("--packet");
        ASSERT_NO_FATAL_FAILURE(Start(args));
        m_child->Signal(SIGINT);
        EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();

        // The second run gets no signal, so only the idle limit can end it.
        args.insert(args.end(), {"--idle", "0.2"});
        ASSERT_NO_FATAL_FAILURE(Start(args));
        EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
        EXPECT_EQ(m_child->Stdout(), "");
    }
}

// The link monitor: recv --quiet --stats prints no messages, only the counts, and a
// datagram of the wrong length shows as a drop.
TEST_F(SockcatMcast, QuietRecvWithStatsIsALinkMonitor)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--mode", "recv", "--packet", "--quiet", "--stats", "0.05"}));
    WirePacket packet;
    packet.packType = kUdpTag;
    packet.type = 4;
    packet.count = 1;
    packet.index = 1;
    packet.data = "abc";
    const std::string good = EncodePacket(packet);
    ASSERT_TRUE(m_peer.Send(good));
    // The short datagram goes between two good ones, so the count of 2 also shows that receiving
    // goes on after the drop.
    ASSERT_TRUE(m_peer.Send(good.substr(0, good.size() - 1)));  // one byte short
    ASSERT_TRUE(m_peer.Send(good));
    // The spaces on both sides keep the match to exactly 2, not 20 or a longer key. Both counts
    // are awaited before the signal, so the run is not ended too early.
    ASSERT_TRUE(m_child->WaitStderr(Contains(" msgs_recv=2 "), Soon())) << m_child->Stderr();
    ASSERT_TRUE(m_child->WaitStderr(Contains(" bad_length=1"), Soon())) << m_child->Stderr();
    m_child->Signal(SIGTERM);
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
    EXPECT_EQ(m_child->Stdout(), "");
    EXPECT_NE(m_child->Stderr().find("sockcat: summary t="), std::string::npos)
        << m_child->Stderr();
}

// A name that no resolver can answer here (the namespace reaches no name server) is said
// in words, with the code.
TEST_F(SockcatMcast, ConnectToAnUnknownHostSaysHostNotFound)
{
    // The top-level name "invalid" is reserved and never resolves. The fixture is used only for
    // its namespace check; Start is not called, as nothing is joined.
    auto child = StartSockcat({"connect", "nosuch.invalid", "7399"});
    EXPECT_EQ(child->WaitExit(Soon()), 1);
    const std::string err = child->Stderr();
    // The text stops inside the code, so any code that begins with these digits matches.
    EXPECT_NE(err.find("cannot connect to nosuch.invalid:7399: host not found (110"),
              std::string::npos)
        << err;
}

TEST_F(SockcatMcast, ExitsWithOneWhenTheInterfaceIsNotThere)
{
    // Starts the child directly, because Start would wait for a join that cannot happen: no
    // interface here has this address.
    auto child = StartSockcat(
        {"mcast", TestGroupText(), std::to_string(m_peer.Port()), "--iface", "10.255.255.1"});
    EXPECT_EQ(child->WaitExit(Soon()), 1);
    EXPECT_NE(child->Stderr().find("cannot join"), std::string::npos) << child->Stderr();
}

}  // namespace
