// sockcat with the habits of netcat: the end of input ends the sending side and the peer's
// close ends the run, bytes copied as they are, one error for input that is not lines, a
// time limit on connecting, and a run that ends with its output's reader. sockcat against
// sockcat, against ncat and against peers written from the wire format alone, each case in a
// network namespace of its own.

#include "SockcatTestSupport.h"

#include "support/NamespaceBridge.h"
#include "support/Netns.h"

#include <socketlib/Version.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

using namespace testing_support;
constexpr std::size_t kMiB = 1024 * 1024;

// A shell word for a path or an argument.
std::string Quoted(const std::string& word) { return "'" + word + "'"; }

std::string SockcatCommand(const std::vector<std::string>& args)
{
    std::string command = Quoted(SOCKCAT_PATH);
    for (const auto& a : args)
        command += " " + Quoted(a);
    return command;
}

// sockcat with its standard input and output redirected, as a shell runs `sockcat ... < in >
// out`: the child is sockcat itself (exec). Empty: the pipe of ChildProcess.
std::unique_ptr<ChildProcess> StartRedirected(const std::vector<std::string>& args,
                                              const std::string& in, const std::string& out)
{
    std::string command = "exec " + SockcatCommand(args);
    if (!in.empty())
        command += " < " + Quoted(in);
    if (!out.empty())
        command += " > " + Quoted(out);
    return std::make_unique<ChildProcess>(std::vector<std::string>{"/bin/sh", "-c", command});
}

std::vector<std::string> With(std::vector<std::string> args, bool packet)
{
    if (packet)
        args.insert(args.begin(), "--packet");
    return args;
}

std::string Named(bool packet) { return packet ? "packet" : "framed"; }

class SockcatStream : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_OWN_NAMESPACE(); }
};

// sockcat to sockcat, lines: connect sends its input, ends its sending side, and the
// listener (--once) prints it and ends; its close ends connect. Both return on their own.
TEST_F(SockcatStream, LinesEndBothEndsWhenTheInputEnds)
{
    for (bool packet : {false, true}) {
        SCOPED_TRACE(Named(packet));
        auto listen = StartSockcat(With({"listen", "0", "--bind", "127.0.0.1", "--once"}, packet));
        const std::uint16_t port = ListeningPort(*listen);
        ASSERT_NE(port, 0) << listen->Stderr();
        auto connect = StartSockcat(With({"connect", "127.0.0.1", std::to_string(port)}, packet));
        const std::string lines = MessageLine(7, "hello") + MessageLine(3, "") +
                                  MessageLine(65535, PatternText(10000, 3));
        connect->Write(lines);
        connect->CloseStdin();
        EXPECT_EQ(connect->WaitExit(Soon()), 0) << connect->Stderr();
        EXPECT_EQ(listen->WaitExit(Soon()), 0) << listen->Stderr();
        EXPECT_TRUE(BytesEqual(listen->Stdout(), lines));
        EXPECT_NE(connect->Stderr().find("end of input: the sending side is closed"),
                  std::string::npos)
            << connect->Stderr();
    }
}

// A file of 5 MiB over every byte value, copied with --raw from connect to listen and from listen to
// connect, framed and packet: byte for byte, and both ends return.
TEST_F(SockcatStream, RawCopiesAFileByteForByteBothWays)
{
    const auto dir = ScratchDir();
    const auto in = (dir / "in.bin").string();
    const std::string bytes = PatternText(5 * kMiB, 17);
    std::ofstream(in, std::ios::binary) << bytes;

    for (bool packet : {false, true}) {
        for (bool toListener : {true, false}) {
            SCOPED_TRACE(Named(packet) +
                         (toListener ? ", connect to listen" : ", listen to connect"));
            const auto out = (dir / "out.bin").string();
            std::filesystem::remove(out);
            const std::vector<std::string> listenArgs =
                With({"listen", "0", "--bind", "127.0.0.1", "--raw", "--once"}, packet);
            auto listen = toListener ? StartRedirected(listenArgs, "", out)
                                     : StartRedirected(listenArgs, in, "");
            const std::uint16_t port = ListeningPort(*listen);
            ASSERT_NE(port, 0) << listen->Stderr();
            const std::vector<std::string> connectArgs =
                With({"connect", "127.0.0.1", std::to_string(port), "--raw"}, packet);
            // The receiving connect keeps its input open, as a terminal would: its end would
            // close the connection before the file has come.
            auto connect = toListener ? StartRedirected(connectArgs, in, "")
                                      : StartRedirected(connectArgs, "", out);
            EXPECT_EQ(connect->WaitExit(Soon()), 0) << connect->Stderr();
            EXPECT_EQ(listen->WaitExit(Soon()), 0) << listen->Stderr();
            EXPECT_TRUE(BytesEqual(ReadFile(out), bytes));
        }
    }
    std::filesystem::remove_all(dir);
}

// ncat against sockcat, each way: the end of one side's input ends both runs.
TEST_F(SockcatStream, NcatAndSockcatBothReturnAtTheEndOfInput)
{
    REQUIRE_OR_SKIP(Shell("command -v ncat"), "needs ncat (Debian's ncat package)");
    const WireFrame frame{7, PatternText(3000, 5)};

    // ncat sends frames to sockcat listen --once and ends its sending side at its end of
    // input; sockcat prints them, closes, and both end.
    auto listen = StartSockcat({"listen", "0", "--bind", "127.0.0.1", "--once"});
    const std::uint16_t port = ListeningPort(*listen);
    ASSERT_NE(port, 0) << listen->Stderr();
    ChildProcess ncat({"/bin/sh", "-c", "exec ncat 127.0.0.1 " + std::to_string(port)});
    ncat.Write(EncodeFrame(frame.type, frame.bytes));
    ncat.CloseStdin();
    EXPECT_EQ(ncat.WaitExit(Soon()), 0) << ncat.Stderr();
    EXPECT_EQ(listen->WaitExit(Soon()), 0) << listen->Stderr();
    EXPECT_TRUE(BytesEqual(listen->Stdout(), MessageLine(frame.type, frame.bytes)));

    // sockcat connect sends lines to ncat -l and ends its sending side; ncat ends at the end
    // of the stream, and its close ends sockcat.
    std::uint16_t free = 0;
    {
        ClosedPort unused;
        free = unused.Port();
    }
    ChildProcess server({"/bin/sh", "-c", "exec ncat -v -l 127.0.0.1 " + std::to_string(free)});
    ASSERT_TRUE(server.WaitStderr(Contains("Listening on"), Soon())) << server.Stderr();
    auto connect = StartSockcat({"connect", "127.0.0.1", std::to_string(free)});
    connect->Write(MessageLine(frame.type, frame.bytes));
    connect->CloseStdin();
    EXPECT_EQ(server.WaitExit(Soon()), 0) << server.Stderr();
    EXPECT_EQ(connect->WaitExit(Soon()), 0) << connect->Stderr();
    EXPECT_TRUE(BytesEqual(server.Stdout(), EncodeFrame(frame.type, frame.bytes)));
}

// A file of bytes given without --raw: one error that names the first line and points to
// --raw, nothing sent, and the run ends with the status of input unsent.
TEST_F(SockcatStream, BytesWithoutRawAreOneErrorAndNothingIsSent)
{
    TcpListener listener;
    const auto dir = ScratchDir();
    const auto in = (dir / "in.bin").string();
    std::ofstream(in, std::ios::binary) << PatternText(kMiB, 9);
    auto child = StartRedirected({"connect", "127.0.0.1", std::to_string(listener.Port())}, in, "");
    TcpConn peer = listener.Accept(Soon());
    ASSERT_TRUE(peer.Valid()) << child->Stderr();
    EXPECT_EQ(child->WaitExit(Soon()), 3) << child->Stderr();
    std::string received;
    EXPECT_TRUE(peer.WaitClosed(received, Soon()));
    EXPECT_EQ(received.size(), 0u);
    const std::string err = child->Stderr();
    std::istringstream lines(err);
    int errors = 0;
    for (std::string line; std::getline(lines, line);)
        errors += line.find("line ") != std::string::npos;
    EXPECT_EQ(errors, 1) << err;
    EXPECT_NE(err.find("line 1: "), std::string::npos) << err;
    EXPECT_NE(err.find("--raw"), std::string::npos) << err;
    std::filesystem::remove_all(dir);
}

// A connect to a port whose connections are dropped (an nftables rule of this namespace)
// ends at its time limit, and a request to end cuts a connect without one short.
TEST_F(SockcatStream, AConnectThatGetsNoAnswerEndsAtItsLimitOrWhenInterrupted)
{
    REQUIRE_OR_SKIP(Shell("command -v nft"), "needs nft (Debian's nftables package)");
    TcpListener dropped;  // listening, but nothing reaches it
    const std::string port = std::to_string(dropped.Port());
    ASSERT_TRUE(Shell("nft add table inet sockcat_drop && nft add chain inet sockcat_drop in "
                      "'{ type filter hook input priority 0; }' && nft add rule inet "
                      "sockcat_drop in tcp dport " +
                      port + " drop"));

    auto limited = StartSockcat({"connect", "127.0.0.1", port, "--connect-timeout", "300"});
    EXPECT_EQ(limited->WaitExit(Soon()), 1) << limited->Stderr();
    EXPECT_NE(limited->Stderr().find("cannot connect to 127.0.0.1:" + port + ": timed out (10060)"),
              std::string::npos)
        << limited->Stderr();

    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto waiting = StartSockcat({"connect", "127.0.0.1", port});
        ASSERT_TRUE(waiting->WaitStderr(Contains("connecting to"), Soon())) << waiting->Stderr();
        waiting->Signal(signal);
        EXPECT_EQ(waiting->WaitExit(Soon()), 130) << waiting->Stderr();
        EXPECT_NE(waiting->Stderr().find("interrupted while connecting"), std::string::npos)
            << waiting->Stderr();
    }
}

// The reader of sockcat's output goes: sockcat ends then, with status 1, however quiet the
// link, whether it printed a line first or nothing at all.
TEST_F(SockcatStream, ARunEndsWhenItsOutputHasNoReaderLeft)
{
    struct Case {
        const char* command;
        const char* reader;
        bool sendsFirst;  // a message goes out and is read first; else the reader goes at once
    };
    const Case cases[] = {
        {"listen", "head -n1", true},
        {"listen", "true", false},
        {"connect", "head -n1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " | " + c.reader);
        TcpListener listener;
        const std::vector<std::string> args =
            std::string(c.command) == "listen"
                ? std::vector<std::string>{"listen", "0", "--bind", "127.0.0.1"}
                : std::vector<std::string>{"connect", "127.0.0.1", std::to_string(listener.Port())};
        ChildProcess pipeline(
            {"/bin/sh", "-c",
             "{ " + SockcatCommand(args) + "; echo \"sockcat exited $?\" >&2; } | " + c.reader});
        TcpConn peer;
        if (c.sendsFirst) {
            if (std::string(c.command) == "listen") {
                const std::uint16_t port = ListeningPort(pipeline);
                ASSERT_NE(port, 0) << pipeline.Stderr();
                peer = TcpConn::Connect(port);
            } else {
                peer = listener.Accept(Soon());
            }
            ASSERT_TRUE(peer.Valid()) << pipeline.Stderr();
            ASSERT_TRUE(peer.SendAll(EncodeFrame(1, "first"), Soon()));
            ASSERT_TRUE(pipeline.WaitStdout(HasLines(1), Soon())) << pipeline.Stderr();
        }
        // Nothing more comes on the link; the pipeline ends only once sockcat has.
        EXPECT_TRUE(pipeline.WaitExit(Soon())) << pipeline.Stderr();
        EXPECT_NE(pipeline.Stderr().find("sockcat: standard output was closed\nsockcat exited 1"),
                  std::string::npos)
            << pipeline.Stderr();
        std::string rest;
        if (peer.Valid()) {
            EXPECT_TRUE(peer.WaitClosed(rest, Soon()));
        }
    }
}

TEST_F(SockcatStream, VersionAndBadOptionsAreOneLine)
{
    auto version = StartSockcat({"--version"});
    EXPECT_EQ(version->WaitExit(Soon()), 0);
    EXPECT_EQ(version->Stdout(), "sockcat " + std::to_string(SOCKETLIB_VERSION_MAJOR) + "." +
                                     std::to_string(SOCKETLIB_VERSION_MINOR) + "." +
                                     std::to_string(SOCKETLIB_VERSION_PATCH) + "\n");

    const std::vector<std::vector<std::string>> bad = {{},
                                                       {"listen"},
                                                       {"listen", "0", "--bogus"},
                                                       {"demo", "--echo"},
                                                       {"listen", "0", "--raw", "x", "y"}};
    for (const auto& args : bad) {
        auto child = StartSockcat(args);
        EXPECT_EQ(child->WaitExit(Soon()), 2);
        const std::string err = child->Stderr();
        EXPECT_EQ(LineCount(err), 1u) << err;
        EXPECT_NE(err.find("(try sockcat --help)\n"), std::string::npos) << err;
        EXPECT_EQ(child->Stdout(), "");
    }
}

}  // namespace
