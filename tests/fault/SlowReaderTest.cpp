// A reader that falls behind, with socket buffers made small on both sides: the sender
// blocks inside its send (waiting, not spinning) while the reader is stalled, resumes as
// the reader drains, and every message of several MiB arrives intact, in order.

#include "TcpFixtures.h"

#include <gtest/gtest.h>

#include <future>

using testing_support::LoopThread;
using namespace fault_test;

namespace {

constexpr int kSmallBuffer = 4096;  // the system raises it to its minimum
constexpr double kIdleShare = 0.2;

// A packet sender without the 5 ms pause after each full packet, so that a few MiB of
// packets take no minutes; the pause itself is covered by the packet TCP tests.
class UnpacedPacketClient : public PacketFamily::Client {
protected:
    void AfterFullPacket() override {}
};

struct Unpaced : PacketFamily {
    using Client = UnpacedPacketClient;
};

std::vector<Message> Messages()
{
    std::vector<Message> m;
    const std::size_t sizes[] = {0,     1,       4095,    4096,    4097,     8192,
                                 65535, 1048575, 1048576, 1048577, 2984 * 3, 3 * 1048576 + 7,
                                 17};
    for (std::size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
        m.push_back({static_cast<WORD>(i * 4099), Pattern(sizes[i], static_cast<unsigned>(i))});
    return m;
}

template <class Family, class Sender>
void RunSlowReader()
{
    LoopThread serverThread;
    UINT port = 0;
    // Accepted connections inherit the listener's small receive buffer.
    auto server = StartListener<Family>(serverThread, port, 5,
                                        [](int fd) { SetBuffer(fd, SO_RCVBUF, kSmallBuffer); });
    ASSERT_TRUE(server);

    LoopThread senderThread;
    auto sender = OwnOnLoop(senderThread, senderThread.Call([&] {
        auto* s = new typename Sender::Client;
        EXPECT_TRUE(Sender::Connect(*s, port));
        SetBuffer(s->m_hSocket, SO_SNDBUF, kSmallBuffer);
        return s;
    }));
    ASSERT_NE(sender->m_hSocket, INVALID_SOCKET);
    ASSERT_TRUE(server->accepted.WaitFor(1));
    auto* receiver = serverThread.Call([&] { return server->At(0); });

    // The reader stalls: its loop is held in a task until the test lets it go.
    std::promise<void> letGo;
    std::shared_future<void> released = letGo.get_future().share();
    std::promise<void> stalled;
    serverThread.Loop().Post([released, &stalled] {
        stalled.set_value();
        released.wait();
    });
    stalled.get_future().wait();

    const auto messages = Messages();
    std::vector<int> results;
    std::atomic<bool> sendsDone{false};
    ThreadCpu senderCpu;
    std::promise<void> cpuReady;
    std::thread sending([&] {
        senderCpu = ThreadCpu::Self();
        cpuReady.set_value();
        for (const auto& m : messages)
            results.push_back(Sender::Send(*sender, m.bytes, m.type));
        sendsDone = true;
    });
    cpuReady.get_future().wait();

    // The buffers fill and the sender waits inside its send, using next to no processor.
    // The system's send queue tells: nothing in this process announces it.
    const int fd = sender->m_hSocket;
    ASSERT_TRUE(PollUntil([&] {
        pollfd p{fd, POLLOUT, 0};
        return poll(&p, 1, 0) == 0;
    }));
    EXPECT_FALSE(sendsDone) << "the sends returned although nothing was read";
    EXPECT_LT(CpuShareOver(senderCpu, std::chrono::milliseconds(300)), kIdleShare)
        << "a blocked sender spins";
    EXPECT_FALSE(sendsDone);

    letGo.set_value();
    ASSERT_TRUE(receiver->count.WaitFor(static_cast<int>(messages.size())));
    sending.join();
    ASSERT_TRUE(sendsDone);
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(results[i], static_cast<int>(messages[i].bytes.size())) << "message " << i;
    const auto got = receiver->Snapshot();
    ASSERT_EQ(got.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_TRUE(got[i] == messages[i])
            << "message " << i << " of " << messages[i].bytes.size() << " bytes";
    senderThread.Call([&] { sender.reset(); });
    serverThread.Call([&] { server.reset(); });
}

TEST(SlowReader, FramedSenderBlocksAndResumesAndEveryFrameArrives)
{
    RunSlowReader<FramedFamily, FramedFamily>();
}

TEST(SlowReader, PacketSenderBlocksAndResumesAndEveryMessageArrives)
{
    RunSlowReader<PacketFamily, Unpaced>();
}

}  // namespace
