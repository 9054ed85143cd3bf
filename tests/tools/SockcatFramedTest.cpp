// sockcat's framed TCP commands, run as a child process against a peer written from the
// wire format alone.

#include "SockcatTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

using namespace testing_support;
constexpr std::size_t kMiB = 1024 * 1024;

// sockcat connect against a listener of the test's own.
class SockcatConnect : public SockcatConnectTest {
protected:
    void Start(const std::vector<std::string>& extra = {}) { StartConnect({}, extra); }
    void SendFrames(const std::vector<WireFrame>& frames)
    {
        // All frames go out in one SendAll, so several of them can reach sockcat in a single read.
        // A failed check in here only leaves this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        std::string bytes;
        for (const auto& f : frames)
            bytes += EncodeFrame(f.type, f.bytes);
        ASSERT_TRUE(m_peer.SendAll(bytes, Soon()));
    }
};

TEST_F(SockcatConnect, PrintsFramesThatArriveInPieces)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // The types include both ends of the range, 0 and 65535. Type 802 is 0x0322, the same two
    // bytes as the magic number that opens a header, so a reader that confused the two would show
    // it here.
    const std::vector<WireFrame> frames = {
        {1, PatternText(10, 1)},
        {2, ""},
        {3, "abc"},
        {65535, PatternText(4097, 4)},
        {0, PatternText(20, 5)},
        {802, "x"},
        {9, PatternText(3000, 7)},
        {4, ""},
    };
    std::string stream;
    // ends[i] is the offset in the stream just behind frame i; the first frame has 8 header bytes
    // and 10 of message, so ends[0] is 18.
    std::vector<std::size_t> ends;
    for (const auto& f : frames) {
        stream += EncodeFrame(f.type, f.bytes);
        ends.push_back(stream.size());
    }
    // Each piece ends one frame and carries the first bytes of the next: 1, 3 or 7 bytes of
    // its header, the header exactly, or a few bytes of its message. One piece is one send on
    // a connection with Nagle off, so it arrives as one read; the next piece goes only once
    // the frame it ends has been printed, so the bytes it carries of the next frame wait in
    // the reader alone.
    const std::size_t into[] = {1, 3, 7, 8, 9, 11, 2};
    std::size_t from = 0;
    std::string expected;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::size_t to = ends[i];
        // The limit keeps a piece from completing the next frame, which would then be printed one
        // step early and fail the comparison below. With i = 4 the next frame is 9 bytes long and
        // into[4] is 9, so only 8 of them are sent. The last piece simply runs to the end of the
        // stream.
        if (i + 1 < frames.size())
            to = std::min(ends[i] + into[i % std::size(into)], ends[i + 1] - 1);
        ASSERT_TRUE(m_peer.SendAll(stream.substr(from, to - from), Soon()));
        from = to;
        expected += MessageLine(frames[i].type, frames[i].bytes);
        // Waiting for at least the expected length lets surplus output through to the exact
        // comparison, which then reports it.
        ASSERT_TRUE(m_child->WaitStdout(
            [&](const std::string& out) { return out.size() >= expected.size(); }, Soon()))
            << "frame " << i + 1 << " was not printed; stderr: " << m_child->Stderr();
        ASSERT_TRUE(BytesEqual(m_child->Stdout(), expected)) << "after piece " << i + 1;
    }
    CloseAndExpect(expected);
}

TEST_F(SockcatConnect, PrintsCoalescedFramesInOrder)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<WireFrame> frames;
    // The largest type is 299 * 211 = 63089, which still fits in 16 bits. Each seventh message is
    // empty, and the others vary in length: i = 20 gives 740 % 700 = 40 bytes.
    for (int i = 0; i < 300; ++i)
        frames.push_back(
            {static_cast<std::uint16_t>(i * 211), PatternText(i % 7 == 0 ? 0 : (i * 37) % 700, i)});
    ASSERT_NO_FATAL_FAILURE(SendFrames(frames));
    ASSERT_TRUE(m_child->WaitStdout(HasLines(frames.size()), Soon())) << m_child->Stderr();
    CloseAndExpect(Lines(frames));
}

TEST_F(SockcatConnect, PrintsEmptyFramesBehindOthersInTheSameRead)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Covers two empty frames in a row and one at the very end, each behind a frame that carries
    // bytes.
    const std::vector<WireFrame> frames = {{5, "abc"}, {6, ""}, {7, ""}, {8, "z"}, {9, ""}};
    ASSERT_NO_FATAL_FAILURE(SendFrames(frames));
    // Nothing follows: the empty frame that ends the read must not wait for another read.
    ASSERT_TRUE(m_child->WaitStdout(HasLines(frames.size()), Soon()))
        << "printed: " << m_child->Stdout() << "stderr: " << m_child->Stderr();
    // Compared before the connection closes, so the last line cannot owe its printing to the end
    // of the stream.
    EXPECT_EQ(m_child->Stdout(), Lines(frames));
    CloseAndExpect(Lines(frames));
}

TEST_F(SockcatConnect, SendsInputLinesAsFramesByteForByte)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto dir = ScratchDir();
    const std::string fromFile = PatternText(kMiB, 11);
    // The temporary stream is destroyed at the end of this statement, so the file is complete on
    // disk before sockcat is told its name.
    std::ofstream(dir / "message.bin", std::ios::binary) << fromFile;
    const std::string odd = PatternText(4097, 12);
    const std::string large = PatternText(5 * kMiB, 13);

    // One write holds five lines: short hex, an empty message, an odd length, a message read from
    // a file and one of 5 MiB in hex. The frames must come out in the same order.
    m_child->Write("7 68656c6c6f\n3 \n65535 " + Hex(odd) + "\n0 @" +
                   (dir / "message.bin").string() + "\n802 " + Hex(large) + "\n");
    const std::string expected = EncodeFrame(7, "hello") + EncodeFrame(3, "") +
                                 EncodeFrame(65535, odd) + EncodeFrame(0, fromFile) +
                                 EncodeFrame(802, large);
    std::string received;
    ASSERT_TRUE(m_peer.ReadExactly(expected.size(), received, Soon())) << m_child->Stderr();
    EXPECT_TRUE(BytesEqual(received, expected));
    // Spells a header out by hand, so the check does not rest on EncodeFrame alone: the magic
    // number, type 7 and length 5, each with its low byte first. The explicit 8 is needed because
    // the literal contains zero bytes.
    EXPECT_EQ(received.substr(0, 8), std::string("\x22\x03\x07\x00\x05\x00\x00\x00", 8));
    // The second header starts at 13, behind 8 header bytes and the 5 of "hello".
    EXPECT_EQ(received.substr(13, 8), std::string("\x22\x03\x03\x00\x00\x00\x00\x00", 8));

    // The server ends the stream; sockcat exits and sends nothing more before it goes.
    m_peer.ShutdownWrite();
    // Collects whatever arrives behind the expected bytes, which must be nothing.
    std::string rest;
    EXPECT_TRUE(m_peer.WaitClosed(rest, Soon()));
    EXPECT_EQ(rest.size(), 0u);
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
    EXPECT_EQ(m_child->Stdout(), "");
    std::filesystem::remove_all(dir);
}

TEST_F(SockcatConnect, PrintsEverythingBeforeExitingWhenTheServerCloses)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // More than 6 MiB goes out and the test moves on to closing without waiting for any output, so
    // sockcat has to print what is still on its way after the server is done.
    const std::vector<WireFrame> frames = {
        {1, PatternText(kMiB, 21)}, {2, PatternText(5 * kMiB, 22)}, {3, "end"}};
    ASSERT_NO_FATAL_FAILURE(SendFrames(frames));
    CloseAndExpect(Lines(frames));
}

TEST_F(SockcatConnect, SavesMessagesToNumberedFiles)
{
    // The test does not make "saved" itself, so sockcat has to create it.
    const auto dir = ScratchDir() / "saved";
    ASSERT_NO_FATAL_FAILURE(Start({"--save", dir.string()}));
    const std::string big = PatternText(kMiB + 1, 31);
    ASSERT_NO_FATAL_FAILURE(SendFrames({{4, big}, {0, ""}, {65535, "\x01"}}));
    // Files are numbered in order of arrival whatever the type, and the empty message gets a file
    // as well.
    CloseAndExpect("4 @" + (dir / "000001.bin").string() + "\n0 @" + (dir / "000002.bin").string() +
                   "\n65535 @" + (dir / "000003.bin").string() + "\n");
    EXPECT_TRUE(BytesEqual(ReadFile(dir / "000001.bin"), big));
    EXPECT_EQ(ReadFile(dir / "000002.bin"), "");
    EXPECT_EQ(ReadFile(dir / "000003.bin"), "\x01");
    // Removes the parent because dir is only the folder inside the scratch directory.
    std::filesystem::remove_all(dir.parent_path());
}

TEST_F(SockcatConnect, DropsWhatFollowsABadMagicNumberUntilTheNextRead)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    // Behind the first frame of this read comes a header with a wrong magic number, then a
    // well-formed frame: the reader does not search for the next magic number, so neither
    // is delivered.
    ASSERT_TRUE(m_peer.SendAll(EncodeFrame(1, "first") + "\x23\x03\x05\x00\x02\x00\x00\x00zz" +
                                   EncodeFrame(66, "hidden"),
                               Soon()));
    // Seeing the first line before sending more puts the second frame into a later read. Sent
    // straight away, it could join the first read and be dropped with the rest of it.
    ASSERT_TRUE(m_child->WaitStdout(HasLines(1), Soon())) << m_child->Stderr();
    // The next read starts afresh.
    ASSERT_TRUE(m_peer.SendAll(EncodeFrame(2, "second"), Soon()));
    ASSERT_TRUE(m_child->WaitStdout(HasLines(2), Soon())) << m_child->Stderr();
    CloseAndExpect(MessageLine(1, "first") + MessageLine(2, "second"));
}

// A line whose message cannot be made (a file that cannot be read, a message too long) is
// skipped with its number; the first line that does not parse ends the input there. Either
// way the run ends with the status of input unsent.
TEST_F(SockcatConnect, ReportsLinesThatAreNotMessagesByNumber)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    m_child->Write("8 0102\n\n1 @/nonexistent/file\n9 \n7 abc\n10 00\n");
    FrameParser parser;
    std::vector<WireFrame> frames;
    ASSERT_TRUE(m_peer.ReadFrames(parser, 2, frames, Soon())) << m_child->Stderr();
    EXPECT_EQ(frames, (std::vector<WireFrame>{{8, "\x01\x02"}, {9, ""}}));
    EXPECT_EQ(m_child->WaitExit(Soon()), 3) << m_child->Stderr();
    std::string rest;
    EXPECT_TRUE(m_peer.WaitClosed(rest, Soon()));
    EXPECT_EQ(rest, "") << "line 6 was sent";
    const std::string err = m_child->Stderr();
    EXPECT_NE(err.find("line 3: cannot open '/nonexistent/file'; line skipped"), std::string::npos)
        << err;
    EXPECT_NE(err.find("line 5: odd number of hex digits (3); nothing more is read\n"),
              std::string::npos)
        << err;
    for (const char* good : {"line 1:", "line 2:", "line 4:", "line 6:"})
        EXPECT_EQ(err.find(good), std::string::npos) << good << " in " << err;
}

TEST_F(SockcatConnect, CountEndsTheRunAfterThatManyMessages)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--count", "3"}));
    // All five frames are sent together, so the last two may already have been read when the count
    // is reached; they must still not be printed. The test keeps its side open, so the exit comes
    // from the count alone.
    const std::vector<WireFrame> frames = {{1, "a"}, {2, "b"}, {3, ""}, {4, "d"}, {5, "e"}};
    ASSERT_NO_FATAL_FAILURE(SendFrames(frames));
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
    EXPECT_EQ(m_child->Stdout(), Lines({frames[0], frames[1], frames[2]}));
}

// sockcat reads back the echoes of what it sent (--count as many): a server that ends the
// connection before they have all come, whole, fails the run; one that ends it after them
// does not.
TEST_F(SockcatConnect, AConnectionEndedBeforeTheCountCameFailsTheRun)
{
    enum class End { Close, Reset };
    const struct {
        const char* name;
        std::size_t whole;      // echoes sent back whole
        std::size_t partBytes;  // then this many bytes of the next echo
        End end;
        const char* why;  // what ends the line that tells it
    } cases[] = {
        {"every echo, then the close", 2, 0, End::Close, ""},
        {"one echo, then the close", 1, 0, End::Close, "\n"},
        {"one echo and part of the next, then the close", 1, 20, End::Close, "\n"},
        {"nothing, then a reset", 0, 0, End::Reset, ": connection reset by the peer (10054)\n"},
    };
    const std::vector<WireFrame> sent = {{5, "first"}, {6, PatternText(3000, 42)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Start({"--count", "2"}));
        m_child->Write(Lines(sent));
        FrameParser parser;
        std::vector<WireFrame> frames;
        ASSERT_TRUE(m_peer.ReadFrames(parser, sent.size(), frames, Soon())) << m_child->Stderr();
        std::string echoes;
        for (std::size_t i = 0; i < c.whole; ++i)
            echoes += EncodeFrame(frames[i].type, frames[i].bytes);
        if (c.partBytes != 0)
            echoes +=
                EncodeFrame(frames[c.whole].type, frames[c.whole].bytes).substr(0, c.partBytes);
        if (!echoes.empty()) {
            ASSERT_TRUE(m_peer.SendAll(echoes, Soon()));
            // What came whole is printed before the end comes.
            ASSERT_TRUE(m_child->WaitStdout(HasLines(c.whole), Soon())) << m_child->Stderr();
        }
        if (c.end == End::Reset)
            m_peer.Reset();
        else
            m_peer.Close();
        const bool whole = c.whole == sent.size();
        EXPECT_EQ(m_child->WaitExit(Soon()), whole ? 0 : 4) << m_child->Stderr();
        EXPECT_EQ(m_child->Stdout(),
                  Lines(std::vector<WireFrame>(sent.begin(), sent.begin() + c.whole)));
        const std::string told = "sockcat: server: connection ended after " +
                                 std::to_string(c.whole) + " of 2 messages (--count 2)" + c.why;
        EXPECT_EQ(m_child->Stderr().find(told) != std::string::npos, !whole) << m_child->Stderr();
    }
}

TEST_F(SockcatConnect, IdleEndsTheRunOnceNothingArrivesForThatLong)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--idle", "0.5"}));
    // Taken before the frame is sent. The idle time runs from a later moment, so a correct run
    // cannot come out shorter than 500 ms on this clock.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(SendFrames({{1, "only"}}));
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(500));
    EXPECT_EQ(m_child->Stdout(), MessageLine(1, "only"));
}

TEST_F(SockcatConnect, KeepsReceivingAfterTheEndOfInput)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    m_child->Write("5 05\n");
    m_child->CloseStdin();
    FrameParser parser;
    std::vector<WireFrame> frames;
    // Getting the frame proves the input line was handled, and the message sent next shows that
    // the end of input did not end the run.
    ASSERT_TRUE(m_peer.ReadFrames(parser, 1, frames, Soon())) << m_child->Stderr();
    ASSERT_NO_FATAL_FAILURE(SendFrames({{6, "after the end of input"}}));
    ASSERT_TRUE(m_child->WaitStdout(HasLines(1), Soon())) << m_child->Stderr();
    CloseAndExpect(MessageLine(6, "after the end of input"));
}

TEST_F(SockcatConnect, EchoesWithTheMessagesOwnType)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--echo"}));
    const std::vector<WireFrame> frames = {{0, ""}, {7, "seven"}, {65535, PatternText(kMiB, 41)}};
    ASSERT_NO_FATAL_FAILURE(SendFrames(frames));
    FrameParser parser;
    std::vector<WireFrame> echoes;
    ASSERT_TRUE(m_peer.ReadFrames(parser, frames.size(), echoes, Soon())) << m_child->Stderr();
    // Compared inside EXPECT_TRUE so that a failure does not print a whole MiB of message.
    EXPECT_TRUE(echoes == frames);
    CloseAndExpect(Lines(frames));
}

TEST(SockcatConnectFailure, ExitsWithOneWhenTheConnectionIsRefused)
{
    ClosedPort closed;
    auto child = StartSockcat({"connect", "127.0.0.1", std::to_string(closed.Port())});
    // A failure at run time exits with 1, a command line that cannot be understood with 2.
    EXPECT_EQ(child->WaitExit(Soon()), 1);
    EXPECT_NE(child->Stderr().find("cannot connect to 127.0.0.1:" + std::to_string(closed.Port())),
              std::string::npos)
        << child->Stderr();
}

// sockcat listen, with clients of the test's own.
class SockcatListen : public ::testing::Test {
protected:
    void Start(std::vector<std::string> extra = {})
    {
        // Port 0 leaves the choice to the system, so tests do not compete for a fixed number. The
        // port actually chosen is then learned from the child, with 0 meaning that none was found.
        std::vector<std::string> args = {"listen", "0", "--bind", "127.0.0.1"};
        args.insert(args.end(), extra.begin(), extra.end());
        m_child = StartSockcat(args);
        m_port = ListeningPort(*m_child);
        ASSERT_NE(m_port, 0) << m_child->Stderr();
    }
    // Connects one more client and waits until sockcat has accepted it, so the clients are
    // accepted in the order they are connected.
    void AddClient(int receiveBuffer = 0)
    {
        // The connection is added before the wait, so the size of the vector is the number sockcat
        // gives this client, counting from 1.
        m_clients.push_back(TcpConn::Connect(m_port, receiveBuffer));
        ASSERT_TRUE(m_clients.back().Valid());
        ASSERT_TRUE(m_child->WaitStderr(
            Contains("client " + std::to_string(m_clients.size()) + " connected from 127.0.0.1:"),
            Soon()))
            << m_child->Stderr();
    }

    std::unique_ptr<ChildProcess> m_child;
    std::uint16_t m_port = 0;
    // m_clients[k] is sockcat's client k + 1. Adding a client may move the elements, so take
    // pointers to them only once all are connected.
    std::vector<TcpConn> m_clients;
};

TEST_F(SockcatListen, FansOutToEveryClientInAcceptOrder)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--clients", "3"}));
    // Small receive buffers, and messages larger than what sockcat's system can buffer: a
    // send to one client cannot complete before that client reads, which shows the order.
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(AddClient(16384));
    // Larger than the biggest send buffer by 2 MiB, far more than a client's small receive buffer
    // can take up, so a send stays blocked until its client reads.
    const std::size_t size = LargestSendBuffer() + 2 * kMiB;
    const WireFrame toAll{0, PatternText(size, 51)};   // TYPE 0: SendDataAllClient
    const WireFrame toEach{9, PatternText(size, 52)};  // each client's SendData
    // All four lines are given at once; the two short ones behind the large messages are read only
    // at the end.
    m_child->Write("0 " + Hex(toAll.bytes) + "\n9 " + Hex(toEach.bytes) + "\n0 \n5 0102\n");

    for (const WireFrame& frame : {toAll, toEach}) {
        const std::string expected = EncodeFrame(frame.type, frame.bytes);
        for (std::size_t k = 0; k < m_clients.size(); ++k) {
            SCOPED_TRACE("type " + std::to_string(frame.type) + ", client " +
                         std::to_string(k + 1));
            ASSERT_TRUE(m_clients[k].WaitReadable(Soon())) << m_child->Stderr();
            // While client k has not read its message, the clients after it must have nothing
            // waiting. For the first client that covers the second and third; for the last one
            // there is nobody left to check.
            for (std::size_t later = k + 1; later < m_clients.size(); ++later)
                EXPECT_EQ(m_clients[later].Pending(), 0u)
                    << "client " << later + 1 << " served too early";
            std::string received;
            ASSERT_TRUE(m_clients[k].ReadExactly(expected.size(), received, Soon()))
                << m_child->Stderr();
            EXPECT_TRUE(BytesEqual(received, expected));
        }
    }
    // The short messages come last on each connection, so reading them also shows that no stray
    // bytes followed the large ones.
    for (auto& client : m_clients) {
        FrameParser parser;
        std::vector<WireFrame> frames;
        ASSERT_TRUE(client.ReadFrames(parser, 2, frames, Soon())) << m_child->Stderr();
        EXPECT_EQ(frames, (std::vector<WireFrame>{{0, ""}, {5, "\x01\x02"}}));
    }
    m_child->Signal(SIGTERM);
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
}

TEST_F(SockcatListen, PrintsFromEveryClientAndEchoesToTheSender)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--echo"}));
    ASSERT_NO_FATAL_FAILURE(AddClient());
    ASSERT_NO_FATAL_FAILURE(AddClient());
    const WireFrame fromSecond{5, "from two"};
    const WireFrame fromFirst{6, PatternText(100000, 61)};
    // The second client speaks first, so an echo sent to the first client by mistake would be
    // noticed. Waiting for each echo before the next send also fixes the order of the printed
    // lines.
    for (const auto& [client, frame] :
         {std::pair{&m_clients[1], fromSecond}, std::pair{&m_clients[0], fromFirst}}) {
        ASSERT_TRUE(client->SendAll(EncodeFrame(frame.type, frame.bytes), Soon()));
        FrameParser parser;
        std::vector<WireFrame> echo;
        ASSERT_TRUE(client->ReadFrames(parser, 1, echo, Soon())) << m_child->Stderr();
        EXPECT_TRUE(echo[0] == frame);
    }
    ASSERT_TRUE(m_child->WaitStdout(HasLines(2), Soon()));
    EXPECT_EQ(m_child->Stdout(), MessageLine(fromSecond.type, fromSecond.bytes) +
                                     MessageLine(fromFirst.type, fromFirst.bytes));
    // Neither client got the other's echo.
    for (auto& client : m_clients) {
        client.ShutdownWrite();
        ASSERT_TRUE(m_child->WaitStderr(Contains("closed the connection"), Soon()));
    }
    m_child->Signal(SIGINT);
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
    // Each client has already read its own echo, so anything left over here would belong to the
    // other one.
    for (auto& client : m_clients) {
        std::string rest;
        EXPECT_TRUE(client.WaitClosed(rest, Soon()));
        EXPECT_EQ(rest, "");
    }
}

// As with any netcat server, a client that has sent everything and ended its sending side
// (`ncat HOST PORT < file`) sees the server close the connection and can go; the server
// goes on serving the next one.
TEST_F(SockcatListen, AClientThatHasFinishedSendingSeesTheConnectionClose)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string lines;
    // The second round shows that the server still accepts clients after the first has gone.
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE("client " + std::to_string(k));
        ASSERT_NO_FATAL_FAILURE(AddClient());
        const WireFrame frame{static_cast<std::uint16_t>(k), PatternText(3000, 70 + k)};
        ASSERT_TRUE(m_clients.back().SendAll(EncodeFrame(frame.type, frame.bytes), Soon()));
        m_clients.back().ShutdownWrite();
        std::string rest;
        EXPECT_TRUE(m_clients.back().WaitClosed(rest, Soon())) << m_child->Stderr();
        // Nothing comes back because --echo was not given; the client sees only the close.
        EXPECT_EQ(rest, "");
        lines += MessageLine(frame.type, frame.bytes);
        // Each client adds one line, so round k waits for k lines.
        ASSERT_TRUE(m_child->WaitStdout(HasLines(static_cast<std::size_t>(k)), Soon()));
    }
    EXPECT_EQ(m_child->Stdout(), lines);
    m_child->Signal(SIGTERM);
    EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
}

// listen --once ends with its one client's connection, as connect ends with its server's:
// a client gone before --count messages came fails the run too.
TEST_F(SockcatListen, OnceFailsWhenItsClientEndsBeforeTheCountCame)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--once", "--count", "2"}));
    ASSERT_NO_FATAL_FAILURE(AddClient());
    const std::string second = EncodeFrame(9, PatternText(5000, 81));
    ASSERT_TRUE(m_clients[0].SendAll(EncodeFrame(8, "only") + second.substr(0, 100), Soon()));
    ASSERT_TRUE(m_child->WaitStdout(HasLines(1), Soon())) << m_child->Stderr();
    m_clients[0].Close();
    EXPECT_EQ(m_child->WaitExit(Soon()), 4) << m_child->Stderr();
    EXPECT_EQ(m_child->Stdout(), MessageLine(8, "only"));
    EXPECT_NE(m_child->Stderr().find(
                  "sockcat: client 1: connection ended after 1 of 2 messages (--count 2)\n"),
              std::string::npos)
        << m_child->Stderr();
}

TEST_F(SockcatListen, SignalsEndItCleanly)
{
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // AddClient takes the expected client number from this vector, and the new sockcat counts
        // from 1 again, so the vector has to be empty first.
        m_clients.clear();
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_NO_FATAL_FAILURE(AddClient());
        ASSERT_TRUE(m_clients[0].SendAll(EncodeFrame(3, "before the signal"), Soon()));
        // The signal goes out only after the line has been printed, so the check of stdout does
        // not depend on a race between the message and the signal.
        ASSERT_TRUE(m_child->WaitStdout(HasLines(1), Soon()));
        m_child->Signal(signal);
        EXPECT_EQ(m_child->WaitExit(Soon()), 0) << m_child->Stderr();
        EXPECT_EQ(m_child->Stdout(), MessageLine(3, "before the signal"));
        std::string rest;
        EXPECT_TRUE(m_clients[0].WaitClosed(rest, Soon())) << "the client's connection is closed";
    }
}

TEST_F(SockcatListen, ExitsWithOneWhenThePortIsTaken)
{
    // Stays in scope for the whole test, so the port is still in use when sockcat tries to listen
    // on it.
    TcpListener taken;
    auto child = StartSockcat({"listen", std::to_string(taken.Port()), "--bind", "127.0.0.1"});
    EXPECT_EQ(child->WaitExit(Soon()), 1);
    EXPECT_NE(child->Stderr().find("cannot listen on 127.0.0.1:" + std::to_string(taken.Port())),
              std::string::npos)
        << child->Stderr();
}

}  // namespace
