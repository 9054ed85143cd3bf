// sockcat --stats and --quiet, and sockcat as a user of netcat expects it: errors in words,
// a client gone before it was accepted, and sends that did not go out whole. Run as a child process against peers written from the wire format alone.

#include "SockcatTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <sstream>

namespace {

using namespace testing_support;

auto HasStatsLineWith(std::string pair)
{
    return [pair = std::move(pair)](const std::string& err) {
        for (const KeyValues& line : StatsLines(err, "stats")) {
            const auto eq = pair.find('=');
            const auto it = line.find(pair.substr(0, eq));
            if (it != line.end() && it->second == pair.substr(eq + 1))
                return true;
        }
        return false;
    };
}

class SockcatStats : public ::testing::Test {
protected:
    void StartConnect(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"connect", "127.0.0.1", std::to_string(m_listener.Port())};
        args.insert(args.end(), extra.begin(), extra.end());
        m_child = StartSockcat(args);
        m_peer = m_listener.Accept(Soon());
        ASSERT_TRUE(m_peer.Valid()) << m_child->Stderr();
    }

    // sockcat listen on 127.0.0.1 and a port the system chose; false when it is not listening.
    bool StartListen(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {"listen", "0", "--bind", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_child = StartSockcat(args);
        m_port = ListeningPort(*m_child);
        return m_port != 0;
    }

    TcpListener m_listener;
    std::unique_ptr<ChildProcess> m_child;
    TcpConn m_peer;
    std::uint16_t m_port = 0;
};

// Periodic lines and the summary are key=value pairs with the counts as they stand; the
// drop counts appear once they are not zero. --quiet leaves standard output empty.
TEST_F(SockcatStats, StatsLinesAreKeyValuePairsWithTheCounts)
{
    ASSERT_NO_FATAL_FAILURE(StartConnect({"--stats", "0.05", "--quiet"}));
    std::string bytes;
    for (int i = 0; i < 5; ++i)
        bytes += EncodeFrame(static_cast<std::uint16_t>(i), PatternText(1000, i));
    ASSERT_TRUE(m_peer.SendAll(bytes, Soon()));
    ASSERT_TRUE(m_child->WaitStderr(HasStatsLineWith("msgs_recv=5"), Soon())) << m_child->Stderr();
    std::string bad = EncodeFrame(9, "xyz");
    bad[0] = 'Z';
    ASSERT_TRUE(m_peer.SendAll(bad, Soon()));
    ASSERT_TRUE(m_child->WaitStderr(HasStatsLineWith("restarts=1"), Soon())) << m_child->Stderr();
    m_peer.Close();
    ASSERT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
    EXPECT_EQ(m_child->Stdout(), "");

    const std::string err = m_child->Stderr();
    const std::vector<KeyValues> periodic = StatsLines(err, "stats");
    ASSERT_GE(periodic.size(), 2u) << err;
    for (const KeyValues& line : periodic) {
        for (const char* key : {"t", "rx_msgs_s", "rx_mb_s", "tx_msgs_s", "tx_mb_s", "msgs_recv",
                                "bytes_recv", "msgs_sent", "bytes_sent"})
            EXPECT_EQ(line.count(key), 1u) << key;
        EXPECT_EQ(line.count("kernel_drops"), 0u) << "a zero drop count is left out";
    }
    const std::vector<KeyValues> summary = StatsLines(err, "summary");
    ASSERT_EQ(summary.size(), 1u) << err;
    EXPECT_EQ(summary[0].at("msgs_recv"), "5");
    EXPECT_EQ(summary[0].at("bytes_recv"), "5000");
    EXPECT_EQ(summary[0].at("restarts"), "1");
    EXPECT_EQ(summary[0].at("bytes_dropped"), "11");
    EXPECT_GT(std::stod(summary[0].at("rx_msgs_s")), 0.0);
}

// The listener's lines carry its totals: clients accepted and ended.
TEST_F(SockcatStats, ListenStatsCountClients)
{
    ASSERT_TRUE(StartListen({"--stats", "0.05"})) << m_child->Stderr();
    ChildProcess* child = m_child.get();
    TcpConn a = TcpConn::Connect(m_port);
    TcpConn b = TcpConn::Connect(m_port);
    ASSERT_TRUE(a.SendAll(EncodeFrame(1, "hello"), Soon()));
    ASSERT_TRUE(child->WaitStdout(HasLines(1), Soon()));
    b.Close();
    ASSERT_TRUE(child->WaitStderr(HasStatsLineWith("ended=1"), Soon())) << child->Stderr();
    child->Signal(SIGTERM);
    ASSERT_EQ(child->WaitExit(Soon()), 0) << child->Stderr();
    const std::vector<KeyValues> summary = StatsLines(child->Stderr(), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].at("accepted"), "2");
    EXPECT_EQ(summary[0].at("ended"), "1");
    EXPECT_EQ(summary[0].at("msgs_recv"), "1");
}

// `sockcat ... | head -n1`: once the reader of standard output has gone, the next message
// ends sockcat with status 1 and a reason, not with SIGPIPE.
TEST_F(SockcatStats, ErrorsSayWhatHappenedThenTheCode)
{
    TcpListener taken;
    auto listen = StartSockcat({"listen", std::to_string(taken.Port()), "--bind", "127.0.0.1"});
    EXPECT_EQ(listen->WaitExit(Soon()), 1);
    EXPECT_NE(listen->Stderr().find("cannot listen on 127.0.0.1:" + std::to_string(taken.Port()) +
                                    ": address already in use (10048)"),
              std::string::npos)
        << listen->Stderr();

    ClosedPort closed;
    auto refused = StartSockcat({"connect", "127.0.0.1", std::to_string(closed.Port())});
    EXPECT_EQ(refused->WaitExit(Soon()), 1);
    EXPECT_NE(refused->Stderr().find(": connection refused (10061)"), std::string::npos)
        << refused->Stderr();

    auto ipv6 = StartSockcat({"connect", "::1", "7399"});
    EXPECT_EQ(ipv6->WaitExit(Soon()), 1);
    EXPECT_NE(ipv6->Stderr().find("cannot connect to ::1:7399: IPv4 only"), std::string::npos)
        << ipv6->Stderr();
}

// A client that connects and resets while sockcat cannot accept it (held stopped) has no
// address left when it is accepted: it is said to be gone, not "connected from :0".
TEST_F(SockcatStats, ClientResetBeforeAcceptIsNotShownAsConnected)
{
    ASSERT_TRUE(StartListen({})) << m_child->Stderr();
    ChildProcess* child = m_child.get();
    child->Signal(SIGSTOP);
    TcpConn gone = TcpConn::Connect(m_port);  // the system completes it on its own
    ASSERT_TRUE(gone.Valid());
    gone.Reset();
    child->Signal(SIGCONT);
    ASSERT_TRUE(child->WaitStderr(Contains("client 1 "), Soon()));
    TcpConn next = TcpConn::Connect(m_port);
    ASSERT_TRUE(child->WaitStderr(Contains("client 2 connected from 127.0.0.1:"), Soon()))
        << child->Stderr();
    child->Signal(SIGTERM);
    EXPECT_EQ(child->WaitExit(Soon()), 0);
    const std::string err = child->Stderr();
    EXPECT_EQ(err.find(":0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("client 1 connected but was gone before it was accepted"), std::string::npos)
        << err;
}

// A server that resets in the middle of a large message: connect reports the bytes that
// went out and exits 3 once the server has gone.
TEST_F(SockcatStats, ConnectExitsThreeWhenInputWasNotSentWhole)
{
    const auto dir = ScratchDir();
    const auto file = dir / "big.bin";
    constexpr std::size_t kBig = 64u << 20;  // far more than both sockets' buffers hold
    {
        std::ofstream out(file, std::ios::binary);
        out << std::string(kBig, 'x');
    }
    ASSERT_NO_FATAL_FAILURE(StartConnect({}));
    m_child->Write("5 @" + file.string() + "\n");
    ASSERT_TRUE(m_peer.WaitReadable(Soon()));
    m_peer.Reset();
    EXPECT_EQ(m_child->WaitExit(Soon()), 3) << m_child->Stderr();
    const std::string err = m_child->Stderr();
    const std::string marker = "sockcat: server: sent ";
    const auto at = err.find(marker);
    ASSERT_NE(at, std::string::npos) << err;
    const unsigned long long sent = std::stoull(err.substr(at + marker.size()));
    EXPECT_LT(sent, kBig);
    EXPECT_NE(err.find(" of " + std::to_string(kBig) + " bytes"), std::string::npos) << err;
    EXPECT_NE(err.find("1 input message was not sent whole"), std::string::npos) << err;
    std::filesystem::remove_all(dir);
}

// listen tells of each client whose copy of a message did not go out whole, and goes on.
TEST_F(SockcatStats, ListenReportsEachClientsShortSend)
{
    ASSERT_TRUE(StartListen({"--clients", "2"})) << m_child->Stderr();
    ChildProcess* child = m_child.get();
    TcpConn stays = TcpConn::Connect(m_port);
    TcpConn leaves = TcpConn::Connect(m_port);
    ASSERT_TRUE(child->WaitStderr(Contains("client 2 connected"), Soon()));
    leaves.Reset();
    ASSERT_TRUE(child->WaitStderr(Contains("client 2 closed the connection"), Soon()));
    child->Write("0 " + Hex(PatternText(3000, 1)) + "\n");
    FrameParser parser;
    std::vector<WireFrame> frames;
    ASSERT_TRUE(stays.ReadFrames(parser, 1, frames, Soon()));
    ASSERT_TRUE(child->WaitStderr(Contains("client 2: sent 0 of 3000 bytes"), Soon()))
        << child->Stderr();
    EXPECT_EQ(child->Stderr().find("client 1: sent"), std::string::npos);
    child->Signal(SIGTERM);
    EXPECT_EQ(child->WaitExit(Soon()), 0) << child->Stderr();
}

}  // namespace
