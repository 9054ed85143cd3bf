// Signals whose handler was installed without SA_RESTART, sent again and again to a thread
// while it blocks: in a send of several MiB to a slow reader, in a framed SendData, in a
// packet send with its pauses, in a connect that has to wait, and in its loop's wait. Every
// interrupted system call comes back with EINTR; none of it may surface as a failure, a
// short count, a lost notification or an early return.

#include "TcpFixtures.h"
#include "support/SignalStorm.h"

#include <socketlib/platform/EventLoop.h>

#include <gtest/gtest.h>

#include <csignal>

using testing_support::LoopThread;
using namespace fault_test;

namespace {

std::atomic<int> g_caught{0};
extern "C" void CountSignal(int) { g_caught.fetch_add(1, std::memory_order_relaxed); }

using testing_support::InterruptingHandler;
using testing_support::SignalStorm;

pthread_t ThreadOf(LoopThread& t)
{
    return t.Call([] { return pthread_self(); });
}

class Signals : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_handler.Ok()); }

    // Signals caught since the last call.
    int CaughtSinceLast()
    {
        const int now = g_caught.load();
        const int n = now - m_mark;
        m_mark = now;
        return n;
    }

private:
    InterruptingHandler m_handler{CountSignal};
    int m_mark = 0;
};

TEST_F(Signals, BlockingSendOfSeveralMiBToASlowReader)
{
    RawListener listener;
    ASSERT_TRUE(listener.Ok());
    SetBuffer(listener.Fd(), SO_RCVBUF, 4096);
    CSocket sender;
    ASSERT_TRUE(sender.Create()) << WSAGetLastError();

    const Bytes data = Pattern(8 << 20, 1);
    Bytes got(data.size());
    std::atomic<bool> readOk{false};
    SignalStorm storm(pthread_self());
    CaughtSinceLast();
    ASSERT_TRUE(sender.Connect("127.0.0.1", listener.Port()));
    SetBuffer(sender.m_hSocket, SO_SNDBUF, 4096);
    const int fd = listener.Accept();
    ASSERT_GE(fd, 0);
    // A slow reader: 16 KiB at a time with a pause after each.
    std::thread reader([&] {
        std::size_t at = 0;
        while (at < got.size()) {
            const ssize_t n =
                recv(fd, got.data() + at, std::min<std::size_t>(16384, got.size() - at), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            at += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        readOk = true;
    });
    EXPECT_EQ(sender.Send(data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    reader.join();
    close(fd);
    EXPECT_GT(CaughtSinceLast(), 0) << "no signal reached the sender";
    ASSERT_TRUE(readOk);
    EXPECT_TRUE(got == data);
}

TEST_F(Signals, FramedSendsAndTheReceivingLoopCarryOnThroughSignals)
{
    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListener<FramedFamily>(serverThread, port, 5,
                                              [](int fd) { SetBuffer(fd, SO_RCVBUF, 4096); });
    ASSERT_TRUE(server);
    std::vector<Message> messages;
    const std::size_t sizes[] = {0, 1, 100000, 3 * 1048576 + 5, 1048576, 4097};
    for (std::size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i)
        messages.push_back({static_cast<WORD>(i + 1), Pattern(sizes[i], static_cast<unsigned>(i))});

    SignalStorm atLoop(ThreadOf(serverThread));
    SignalStorm atSender(pthread_self());
    CaughtSinceLast();
    FramedFamily::Client client;
    ASSERT_TRUE(FramedFamily::Connect(client, port));
    SetBuffer(client.m_hSocket, SO_SNDBUF, 4096);
    for (const auto& m : messages)
        EXPECT_EQ(FramedFamily::Send(client, m.bytes, m.type), static_cast<int>(m.bytes.size()));
    ASSERT_TRUE(server->accepted.WaitFor(1));
    auto* receiver = serverThread.Call([&] { return server->At(0); });
    ASSERT_TRUE(receiver->count.WaitFor(static_cast<int>(messages.size())));
    EXPECT_GT(CaughtSinceLast(), 0);
    EXPECT_EQ(receiver->Snapshot(), messages);
    EXPECT_EQ(receiver->closes, 0);
    serverThread.Call([&] { server.reset(); });
}

TEST_F(Signals, PacketSendWithItsPausesCarriesOnThroughSignals)
{
    LoopThread serverThread;
    UINT port = 0;
    auto server = StartListener<PacketFamily>(serverThread, port);
    ASSERT_TRUE(server);
    const Bytes message = Pattern(20 * 2984 + 77, 5);  // 20 pauses of 5 ms

    SignalStorm atLoop(ThreadOf(serverThread));
    SignalStorm atSender(pthread_self());
    CaughtSinceLast();
    PacketFamily::Client client;
    ASSERT_TRUE(PacketFamily::Connect(client, port));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PacketFamily::Send(client, message, 3), static_cast<int>(message.size()));
    // Signals neither cut the pauses short nor make them fail.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20 * 5));
    ASSERT_TRUE(server->accepted.WaitFor(1));
    auto* receiver = serverThread.Call([&] { return server->At(0); });
    ASSERT_TRUE(receiver->count.WaitFor(1));
    EXPECT_GT(CaughtSinceLast(), 0);
    EXPECT_EQ(receiver->Snapshot(), (std::vector<Message>{{3, message}}));
    serverThread.Call([&] { server.reset(); });
}

TEST_F(Signals, ConnectsSucceedThroughSignalsEvenWhenTheyHaveToWait)
{
    // Quick connects, each interrupted as it happens to be.
    {
        RawListener listener(256);
        ASSERT_TRUE(listener.Ok());
        SignalStorm storm(pthread_self(), std::chrono::microseconds(20));
        for (int i = 0; i < 100; ++i) {
            CTcpSocket client;
            ASSERT_EQ(client.Init(listener.Port(), nullptr, "127.0.0.1"), 1) << "connect " << i;
            const int fd = listener.Accept();
            ASSERT_GE(fd, 0);
            close(fd);
        }
    }
    // A connect that has to wait: the accept queue is full, so the system drops its first
    // SYN and the connect waits for the retransmission while signals keep coming.
    RawListener listener(0);
    ASSERT_TRUE(listener.Ok());
    RawPeer filler;
    ASSERT_TRUE(filler.Connect(listener.Port()));
    Observed<int> initResult{-1};
    std::atomic<bool> started{false};
    pthread_t connecting{};
    std::promise<void> ready;
    std::thread t([&] {
        connecting = pthread_self();
        ready.set_value();
        CTcpSocket client;
        started = true;
        initResult = client.Init(listener.Port(), nullptr, "127.0.0.1");
    });
    ready.get_future().wait();
    {
        SignalStorm storm(connecting);
        CaughtSinceLast();
        // Counted by the signal handler, which may not notify anyone.
        ASSERT_TRUE(PollUntil([&] { return started && g_caught.load() > 200; }));
        EXPECT_EQ(initResult, -1) << "the connect returned before the queue had room";
        // Room in the queue: the connect goes through at the next retransmission.
        const int first = listener.Accept();
        ASSERT_GE(first, 0);
        close(first);
        ASSERT_TRUE(initResult.WaitUntil([](int result) { return result != -1; }));
    }
    t.join();
    EXPECT_EQ(initResult, 1);
    const int second = listener.Accept();
    EXPECT_GE(second, 0);
    close(second);
}

TEST_F(Signals, ALoopWaitIsNeitherEndedEarlyNorTurnedIntoASpin)
{
    LoopThread idle;
    const ThreadCpu cpu = CpuOf(idle);
    ASSERT_TRUE(cpu.Ok());
    SignalStorm storm(ThreadOf(idle));
    CaughtSinceLast();
    // Handling the signals costs something; a loop that spun after an interrupted wait
    // would use the whole core.
    EXPECT_LT(CpuShareOver(cpu, std::chrono::milliseconds(300)), 0.5);
    EXPECT_GT(CaughtSinceLast(), 0);
    // A timed run lasts its time and ends by the clock, not by the signals.
    const auto elapsedAndQuit = idle.Call([] {
        const auto start = std::chrono::steady_clock::now();
        const bool quit = socketlib::EventLoop::Current().RunFor(200);
        return std::make_pair(std::chrono::steady_clock::now() - start, quit);
    });
    EXPECT_GE(elapsedAndQuit.first, std::chrono::milliseconds(200));
    EXPECT_FALSE(elapsedAndQuit.second);
    // Work posted from another thread still wakes it.
    EXPECT_EQ(idle.Call([] { return 42; }), 42);
}

}  // namespace
