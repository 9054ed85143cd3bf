// Peers that go away at the worst moment: a reset (SO_LINGER 0) or a plain close, between
// messages or part-way through one (inside a header, inside the data, between two packets
// of a split message). The connection on the other side must deliver exactly the whole
// messages that came before, byte for byte, hear of the close once, and leave its loop
// idle and able to serve the next peer.

#include "TcpFixtures.h"

#include <gtest/gtest.h>

#include <tuple>

using testing_support::LoopThread;
using namespace fault_test;

namespace {

enum class Kind { Framed, Packet };
enum class End { Close, Reset };

struct Cut {
    const char* name;
    std::size_t bytes;  // of the next message's encoding sent before the end; 0: between messages
};

// The message cut off: three packets (2984, 2984, 100 data bytes) or one frame of the same
// 6068 bytes. The offsets fall inside the first header, inside the first data, right behind
// the first whole packet (a split message under reassembly), and inside the second packet.
constexpr std::size_t kCutLength = 2 * 2984 + 100;
const Cut kCuts[] = {{"BetweenMessages", 0},
                     {"InsideHeader", 7},
                     {"InsideData", 16 + 1000},
                     {"AfterFirstPacket", 3000},
                     {"InsideSecondPacket", 3000 + 16 + 500}};

// Messages that go through whole before the fault: empty, short, around the packet size,
// and longer than the framed reader's first buffer.
std::vector<Message> WholeMessages()
{
    std::vector<Message> m;
    const std::size_t sizes[] = {0, 1, 2983, 2984, 2985, 9000, 70000};
    for (std::size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
        m.push_back({static_cast<WORD>(0x100 + i), Pattern(sizes[i], static_cast<unsigned>(i))});
    return m;
}

// What the loop thread of a connection whose peer is gone may use at most of one core.
constexpr double kIdleShare = 0.2;
constexpr std::chrono::milliseconds kWindow(300);

template <class Family>
using OneRawPeer = AcceptedPeer<typename Family::ListenBase, typename Family::Client>;

template <class Family>
void RunPeerFault(End end, const Cut& cut)
{
    OneRawPeer<Family> f;
    ASSERT_TRUE(f.client);
    LoopThread& serverThread = f.serverThread;
    RawPeer& peer = f.peer;
    auto& server = f.server;
    auto* receiver = f.client;

    const auto whole = WholeMessages();
    for (const auto& m : whole)
        ASSERT_TRUE(peer.Send(Family::Encode(m.bytes, m.type)));
    ASSERT_TRUE(receiver->count.WaitFor(static_cast<int>(whole.size())));

    if (cut.bytes > 0) {
        const Bytes next = Family::Encode(Pattern(kCutLength, 99), 0x7777);
        ASSERT_TRUE(peer.Send(next.data(), cut.bytes));
        // Every byte sent has been read by the connection before the peer goes: the two
        // sockets' queues tell, which nothing in this process announces.
        ASSERT_TRUE(PollUntil([&] {
            return Unsent(peer.Fd()) == 0 &&
                   serverThread.Call([&] { return Unread(receiver->m_hSocket); }) == 0;
        }));
    }
    if (end == End::Reset)
        peer.Reset();
    else
        peer.Close();

    ASSERT_TRUE(receiver->closes.WaitUntil(AtLeast(1)));
    const ThreadCpu cpu = CpuOf(serverThread);
    ASSERT_TRUE(cpu.Ok());
    EXPECT_LT(CpuShareOver(cpu, kWindow), kIdleShare) << "the loop spins after the peer went";
    EXPECT_EQ(receiver->closes, 1);
    EXPECT_EQ(receiver->Snapshot(), whole) << "only the whole messages, each once and intact";
    // Sending to the peer that went fails (soon, if not at once) without a signal that
    // would end the process.
    const Bytes reply = Pattern(100000, 3);
    const int refused = serverThread.Call([&] {
        int result = static_cast<int>(reply.size());
        for (int i = 0; i < 10 && result == static_cast<int>(reply.size()); ++i)
            result = Family::Send(*receiver, reply, 1);
        return result;
    });
    EXPECT_LT(refused, static_cast<int>(reply.size()));

    // The loop serves the next peer as if nothing had happened.
    typename Family::Client next;
    ASSERT_TRUE(Family::Connect(next, f.port));
    ASSERT_TRUE(server->accepted.WaitFor(2));
    auto* second = serverThread.Call([&] { return server->At(1); });
    const Bytes hello = Pattern(5000, 7);
    ASSERT_EQ(Family::Send(next, hello, 9), static_cast<int>(hello.size()));
    ASSERT_TRUE(second->count.WaitFor(1));
    EXPECT_EQ(second->Snapshot(), (std::vector<Message>{{9, hello}}));
}

class PeerFault : public ::testing::TestWithParam<std::tuple<Kind, End, Cut>> {};

TEST_P(PeerFault, OnlyWholeMessagesArriveAndTheCloseIsHeardOnce)
{
    const auto [kind, end, cut] = GetParam();
    if (kind == Kind::Framed)
        RunPeerFault<FramedFamily>(end, cut);
    else
        RunPeerFault<PacketFamily>(end, cut);
}

INSTANTIATE_TEST_SUITE_P(AllCuts, PeerFault,
                         ::testing::Combine(::testing::Values(Kind::Framed, Kind::Packet),
                                            ::testing::Values(End::Close, End::Reset),
                                            ::testing::ValuesIn(kCuts)),
                         [](const ::testing::TestParamInfo<std::tuple<Kind, End, Cut>>& p) {
                             return std::string(std::get<0>(p.param) == Kind::Framed ? "Framed"
                                                                                     : "Packet") +
                                    (std::get<1>(p.param) == End::Close ? "Close" : "Reset") +
                                    std::get<2>(p.param).name;
                         });

// A reset while many messages are still on their way: whatever arrives is a prefix of what
// was sent, each message intact, and the close is heard once.
template <class Family>
void RunResetInFlight()
{
    OneRawPeer<Family> f;
    ASSERT_TRUE(f.client);
    RawPeer& peer = f.peer;
    auto* receiver = f.client;

    std::vector<Message> sent;
    Bytes stream;
    for (unsigned i = 0; i < 200; ++i) {
        sent.push_back({static_cast<WORD>(i), Pattern((i * 7919u) % 12000u, i)});
        const Bytes b = Family::Encode(sent.back().bytes, sent.back().type);
        stream.insert(stream.end(), b.begin(), b.end());
    }
    // Ends inside the last message.
    ASSERT_TRUE(peer.Send(stream.data(), stream.size() - 3));
    peer.Reset();

    ASSERT_TRUE(receiver->closes.WaitUntil(AtLeast(1)));
    const ThreadCpu cpu = CpuOf(f.serverThread);
    EXPECT_LT(CpuShareOver(cpu, kWindow), kIdleShare);
    EXPECT_EQ(receiver->closes, 1);
    const auto got = receiver->Snapshot();
    ASSERT_LT(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], sent[i]) << "message " << i;
}

TEST(PeerFaultInFlight, FramedResetDeliversAnIntactPrefix) { RunResetInFlight<FramedFamily>(); }
TEST(PeerFaultInFlight, PacketResetDeliversAnIntactPrefix) { RunResetInFlight<PacketFamily>(); }

}  // namespace
