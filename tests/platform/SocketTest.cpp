#include <socketlib/platform/Socket.h>

#include "PlatformTestSupport.h"
#include "support/Bytes.h"

#if !defined(_WIN32)
#  include "support/SignalStorm.h"
#endif

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace platform_test;

using testing_support::PatternText;

// A server on a thread of its own that accepts one connection and collects what arrives.
class Collector {
public:
    Collector()
    {
        // Runs on the loop thread, so the listener is created there and its notifications arrive
        // there. The hooks are set before it listens, so no connection can come in without one.
        m_port = m_thread.Call([this] {
            m_listener.onAccept = [this](StreamProbe& self) { self.Accept(m_connection); };
            m_connection.onReceive = [this](StreamProbe& s) {
                std::string got;
                // Reads without holding the lock, so a test that polls Size waits only for the
                // append.
                Drain(s, &got);
                std::lock_guard<std::mutex> lock(m_mutex);
                m_bytes += got;
            };
            return ListenOnLoopback(m_listener);
        });
    }
    ~Collector()
    {
        // Both sockets are closed on the thread that runs their hooks. Otherwise onReceive could
        // still use the mutex and the string while they are being destroyed.
        m_thread.Call([this] {
            m_connection.Close();
            m_listener.Close();
        });
    }
    UINT Port() const { return m_port; }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes.size();
    }
    std::string Bytes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bytes;
    }

private:
    // Declared first and so destroyed last, after the sockets that were used on it.
    LoopThread m_thread;
    StreamProbe m_listener;
    StreamProbe m_connection;
    UINT m_port = 0;
    std::mutex m_mutex;
    std::string m_bytes;
};

TEST(BlockingSocket, ConnectToAPortNobodyListensOnIsRefused)
{
    CSocket socket;
    ASSERT_TRUE(socket.Create());
    EXPECT_FALSE(socket.Connect("127.0.0.1", UnusedPort()));
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
    // The socket stays for its owner to close; afterwards it can be made again.
    EXPECT_NE(socket.m_hSocket, INVALID_SOCKET);
    socket.Close();
    EXPECT_TRUE(socket.Create());
}

TEST(BlockingSocket, SendOfSeveralMebibytesReturnsOnceAllIsSent)
{
    Collector collector;
    CSocket client;
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("127.0.0.1", collector.Port()));
    // Comes to 12582917 bytes, meant to exceed what the socket buffers take at once, so Send has
    // to wait for room and carry on; the odd 5 avoids a round length.
    const std::string data = PatternText(12 * 1048576 + 5, 1);
    EXPECT_EQ(client.Send(data.data(), int(data.size())), int(data.size()));
    ASSERT_TRUE(PumpUntil([&] { return collector.Size() >= data.size(); }));
    // Compared inside EXPECT_TRUE, so a failure does not print megabytes of text.
    EXPECT_TRUE(collector.Bytes() == data);
    EXPECT_EQ(client.Send(data.data(), 0), 0);
}

TEST(BlockingSocket, GatherSendKeepsEveryHeaderBeforeItsData)
{
    Collector collector;
    CSocket client;
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("127.0.0.1", collector.Port()));
    // A size of 0 sends the header alone, so that call must return 16. The sizes run from nothing
    // to over three mebibytes, and the last small one shows that framing still holds after a large
    // send.
    const size_t sizes[] = {0, 1, 2984, 65536, 3 * 1048576 + 7, 10};
    std::string expected;
    unsigned seed = 0;
    for (size_t size : sizes) {
        const std::string head = PatternText(16, ++seed);
        const std::string data = PatternText(size, ++seed);
        EXPECT_EQ(client.SendGather(head.data(), int(head.size()), data.data(), int(data.size())),
                  int(head.size() + data.size()));
        expected += head + data;
    }
    ASSERT_TRUE(PumpUntil([&] { return collector.Size() >= expected.size(); }));
    EXPECT_TRUE(collector.Bytes() == expected);
}

TEST(BlockingSocket, WaitWritableReportsAFullBuffer)
{
    CAsyncSocket server;
    CSocket client;
    ConnectPair(server, client);
    EXPECT_TRUE(client.WaitWritable(0));
    const std::string chunk(65536, 'z');
    int refused = 0;
    // The server never reads, so its buffer and the client's fill up until a send is refused. The
    // count only keeps the loop from running forever.
    for (int i = 0; i < 100000 && !refused; ++i)
        if (client.RawSend(chunk.data(), int(chunk.size())) == SOCKET_ERROR)
            refused = WSAGetLastError();
    ASSERT_EQ(refused, WSAEWOULDBLOCK);
    EXPECT_FALSE(client.WaitWritable(20));
    client.Close();
    EXPECT_FALSE(client.WaitWritable(0));
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// Every send operation, used on a connection whose peer has gone.
enum class SendKind { Async, Raw, Blocking, Gather };

class SendToAClosedPeer : public testing::TestWithParam<SendKind> {};

TEST_P(SendToAClosedPeer, FailsWithAnErrorAndRaisesNoSignal)
{
#if !defined(_WIN32)
    // SIGPIPE keeps its default action, which would end the test program.
    struct sigaction current;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &current), 0);
    ASSERT_EQ(current.sa_handler, SIG_DFL);
#endif

    StreamProbe server;
    CSocket client;
    ConnectPair(server, client);
    server.Close();
    const std::string data(1000, 'p');
    int result = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The first sends after the peer's close may still succeed, because the reset comes back only
    // in answer to data. The loop therefore sends until an error appears or ten seconds have
    // passed.
    while (result != SOCKET_ERROR && Clock::now() < deadline) {
        switch (GetParam()) {
        case SendKind::Async:
            // The qualified name calls the base class version instead of CSocket's own Send.
            result = client.CAsyncSocket::Send(data.data(), int(data.size()));
            break;
        case SendKind::Raw: result = client.RawSend(data.data(), int(data.size()), true); break;
        case SendKind::Blocking: result = client.Send(data.data(), int(data.size())); break;
        case SendKind::Gather:
            // The same 1000 bytes, split into a header of 16 and data of 984.
            result = client.SendGather(data.data(), 16, data.data() + 16, int(data.size()) - 16);
            break;
        }
    }
    ASSERT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

INSTANTIATE_TEST_SUITE_P(EverySend, SendToAClosedPeer,
                         testing::Values(SendKind::Async, SendKind::Raw, SendKind::Blocking,
                                         SendKind::Gather));

// Windows has no signals to interrupt a wait.
#if !defined(_WIN32)
void IgnoreSignal(int) {}

#endif

TEST(Signals, InterruptedWaitsCarryOn)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no signals to interrupt a wait";
#else
    Collector collector;
    // A signal whose handler does not restart system calls, over and over.
    const testing_support::InterruptingHandler handler(IgnoreSignal);
    ASSERT_TRUE(handler.Ok());
    // Aimed at this thread, so its own connects, sends and waits are the ones interrupted.
    // Declared after the handler, the storm is destroyed before it.
    testing_support::SignalStorm storm(pthread_self(), std::chrono::microseconds(200));

    CSocket client;
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("127.0.0.1", collector.Port())) << WSAGetLastError();
    const std::string data = PatternText(8 * 1048576, 3);
    EXPECT_EQ(client.Send(data.data(), int(data.size())), int(data.size()));
    EXPECT_EQ(client.SendGather(data.data(), 100, data.data() + 100, 1048576), 100 + 1048576);

    auto start = Clock::now();
    EXPECT_FALSE(EventLoop::Current().RunFor(150));
    // A wait that simply started over would run longer, one that gave up at a signal would end
    // early; the check rules out the second.
    EXPECT_GE(ElapsedSince(start), std::chrono::milliseconds(150));

    start = Clock::now();
    socketlib::platform::SleepMs(100);
    EXPECT_GE(ElapsedSince(start), std::chrono::milliseconds(100));

    // Waits for both sends together, 8388608 + 100 + 1048576 = 9437284 bytes, so nothing was lost
    // to an interrupted call.
    EXPECT_TRUE(PumpUntil([&] { return collector.Size() >= data.size() + 100 + 1048576; }));
#endif
}

}  // namespace
