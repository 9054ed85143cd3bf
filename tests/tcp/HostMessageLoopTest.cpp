// A Windows host that runs its thread's own message loop (GetMessage and DispatchMessage, as
// an MFC program does) gets its sockets' notifications through it, without calling the
// library's loop.

#include <socketlib/tcp/ListenSocket.h>
#include <socketlib/tcp/ListenSocket2.h>
#include <socketlib/tcp/TcpSocket.h>
#include <socketlib/tcp/TcpSocket2.h>

#include "support/LoopThread.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <vector>

namespace {

using namespace testing_support;

class Recorder : public CTcpSocket {
public:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        received.push_back({wDataType, std::vector<BYTE>(pData, pData + dwDataLen)});
        return 1;
    }
    std::vector<Message> received;
};

class Echo : public CTcpSocket {
public:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        SendData(dwDataLen, pData, wDataType);
        return 1;
    }
};

// The host's loop: GetMessage and DispatchMessage until `done` holds or 20 s have passed. A
// thread timer makes GetMessage return now and then, so the deadline is seen.
template <class Done>
bool RunHostLoopUntil(Done done)
{
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, nullptr);
    const ULONGLONG end = GetTickCount64() + 20000;
    MSG msg;
    while (!done() && GetTickCount64() < end && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    KillTimer(nullptr, timer);
    return done();
}

TEST(HostMessageLoop, FramesOfACTcpSocketArriveThroughTheHostsOwnGetMessageLoop)
{
    LoopThread serverThread;
    UINT port = 0;
    auto server =
        testing_support::StartListenerOf<testing_support::AcceptingServer<CListenSocket, Echo>>(
            serverThread, port);
    ASSERT_TRUE(server);

    Recorder client;
    ASSERT_EQ(client.Init(port, nullptr, "127.0.0.1"), 1);
    // Sizes that take one read, several reads, and a frame behind a frame.
    const size_t sizes[] = {0, 1, 4096, 100000, 1048576 + 7};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        const auto data = Pattern(sizes[i], unsigned(i));
        ASSERT_EQ(client.SendData(DWORD(data.size()), data.data(), WORD(100 + i)),
                  int(data.size()));
        ASSERT_TRUE(RunHostLoopUntil([&] { return client.received.size() == i + 1; }))
            << "message " << i;
        EXPECT_EQ(client.received[i].type, WORD(100 + i));
        EXPECT_TRUE(client.received[i].bytes == data) << "message " << i;
    }
    serverThread.Call([&server] { server.reset(); });
}

// A queued packet connection paces its split messages with timers on its own thread; under
// the host's own loop, which calls no library loop, they fire too, and the message goes out
// whole.
TEST(HostMessageLoop, AQueuedPacketConnectionsPausesEndUnderTheHostsOwnLoop)
{
    class Kept : public CTcpSocket2 {
    public:
        int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
        {
            received.Change([&](std::vector<Message>& all) {
                all.push_back({wDataType, std::vector<BYTE>(pData, pData + dwDataLen)});
            });
            return 1;
        }
        Observed<std::vector<Message>> received;
    };
    LoopThread serverThread;
    UINT port = 0;
    auto server =
        testing_support::StartListenerOf<testing_support::AcceptingServer<CListenSocket2, Kept>>(
            serverThread, port);
    ASSERT_TRUE(server);

    CTcpSocket2 client;
    client.SetSendQueue(1u << 20);
    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_TRUE(server->accepted.WaitFor(1));
    // Five full packets, five pauses, and a short last packet.
    const auto data = Pattern(5 * 2984 + 10, 3);
    ASSERT_EQ(client.SendDataEx(DWORD(data.size()), data.data(), 7), int(data.size()));
    ASSERT_TRUE(RunHostLoopUntil([&] { return client.GetSendQueueBytes() == 0; }));
    auto* kept = serverThread.Call([&] { return server->At(0); });
    ASSERT_TRUE(kept->received.WaitUntil([](const std::vector<Message>& m) { return !m.empty(); }));
    EXPECT_TRUE(kept->received.load()[0] == (Message{7, data}));
    serverThread.Call([&server] { server.reset(); });
}

}  // namespace
