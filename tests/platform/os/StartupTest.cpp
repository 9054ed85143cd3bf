#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/TestSeams.h>
#include <socketlib/platform/WinApp.h>

#include "platform/PlatformTestSupport.h"

#if !defined(_WIN32)
#  include <arpa/inet.h>
#endif

#include <cstring>
#include <string>

namespace {

using namespace socketlib;
using namespace platform_test;

// Stops the socket layer completely for the life of the object, then starts it again as
// often as it had been started, so whoever started it keeps it.
class LayerStopped {
public:
    LayerStopped()
    {
        while (platform::SocketLayerStarted() && m_stops < 1000) {
            platform::StopSocketLayer();
            ++m_stops;
        }
    }
    ~LayerStopped()
    {
        for (int i = 0; i < m_stops; ++i)
            platform::StartSocketLayer(0x0202);
    }

private:
    int m_stops = 0;
};

TEST(SocketLayer, StartsAndStopsAreCounted)
{
    LayerStopped stopped;
    ASSERT_FALSE(platform::SocketLayerStarted());
    EXPECT_EQ(platform::StartSocketLayer(0x0202), 0);
    EXPECT_EQ(platform::StartSocketLayer(0x0202), 0);
    EXPECT_TRUE(platform::SocketLayerStarted());
    platform::StopSocketLayer();
    EXPECT_TRUE(platform::SocketLayerStarted());
    platform::StopSocketLayer();
    EXPECT_FALSE(platform::SocketLayerStarted());
    // An unmatched stop is harmless, as after a failed start-up.
    platform::StopSocketLayer();
    EXPECT_FALSE(platform::SocketLayerStarted());
    EXPECT_EQ(platform::StartSocketLayer(0x0202), 0);
    EXPECT_TRUE(platform::SocketLayerStarted());
    platform::StopSocketLayer();
}

TEST(SocketLayer, SocketsRefuseToBeMadeWhileTheLayerIsStopped)
{
    {
        LayerStopped stopped;
        CAsyncSocket socket;
        EXPECT_FALSE(socket.Create());
        EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
        EXPECT_EQ(socket.m_hSocket, INVALID_SOCKET);
    }
    CAsyncSocket socket;
    EXPECT_TRUE(socket.Create()) << WSAGetLastError();
}

TEST(SocketLayer, VersionsBelowOneAreRefused)
{
    // As Winsock 2 answers: every version from 1.0 up is served, by 2.2 at most.
    const struct {
        WORD version;
        bool accepted;
    } cases[] = {{0x0202, true}, {0x0002, true},  {0x0101, true},
                 {0x0001, true}, {0x0000, false}, {0x0100, false}};
    for (const auto& c : cases) {
        const int rc = platform::StartSocketLayer(c.version);
        if (c.accepted) {
            EXPECT_EQ(rc, 0) << std::hex << c.version;
            platform::StopSocketLayer();
        } else {
            EXPECT_EQ(rc, WSAVERNOTSUPPORTED) << std::hex << c.version;
        }
    }
}

TEST(SocketLayer, StartupFaultsFailTheirStepOnly)
{
    LayerStopped stopped;
    platform::SetStartupFaultForTesting(platform::StartupFault::SocketSupport);
    EXPECT_FALSE(AfxSocketInit(nullptr));
    EXPECT_EQ(platform::StartSocketLayer(0x0202), 0);
    platform::StopSocketLayer();

    platform::SetStartupFaultForTesting(platform::StartupFault::SocketLayer);
    EXPECT_TRUE(AfxSocketInit(nullptr));
    EXPECT_NE(platform::StartSocketLayer(0x0202), 0);
    EXPECT_FALSE(platform::SocketLayerStarted());

    platform::SetStartupFaultForTesting(platform::StartupFault::None);
    EXPECT_TRUE(AfxSocketInit(nullptr));
    EXPECT_EQ(platform::StartSocketLayer(0x0202), 0);
    platform::StopSocketLayer();
}

TEST(Application, DefaultHooksLetTheLoadProceed)
{
    CWinApp app;
    EXPECT_EQ(app.InitInstance(), TRUE);
    EXPECT_EQ(app.ExitInstance(), 0);
}

TEST(Application, MessagesGoToStandardErrorAsOneLine)
{
#if defined(_WIN32)
    GTEST_SKIP() << "on Windows the messages are message boxes";
#else
    testing::internal::CaptureStderr();
    const int answer = AfxMessageBox("Windows 通信端口初始化失败。", MB_OK, 101);
    AfxMessageBox("second");
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(text, "Windows 通信端口初始化失败。\nsecond\n");
#endif
}

TEST(Addresses, DottedTextConvertsLikeInetAddr)
{
    const struct {
        const char* text;
        DWORD hostOrder;
    } cases[] = {
        {"127.0.0.1", 0x7F000001u},
        {"0.0.0.0", 0u},
        {"192.168.1.254", 0xC0A801FEu},
        {"10.1", 0x0A000001u},  // short forms, as inet_addr reads them
        {"", INADDR_NONE},
        {"localhost", INADDR_NONE},
        {"256.0.0.1", INADDR_NONE},
        {"1.2.3.4x", INADDR_NONE},
        {nullptr, INADDR_NONE},
    };
    for (const auto& c : cases) {
        const DWORD expected = c.hostOrder == INADDR_NONE ? INADDR_NONE : htonl(c.hostOrder);
        EXPECT_EQ(platform::TextToIPv4(c.text), expected) << (c.text ? c.text : "(null)");
    }
    EXPECT_EQ(platform::IPv4ToText(htonl(0xC0A801FEu)), "192.168.1.254");
    EXPECT_EQ(platform::IPv4ToText(htonl(0x7F000001u)), "127.0.0.1");
    EXPECT_EQ(platform::IPv4ToText(0), "0.0.0.0");
}

TEST(Addresses, HostNameIsKnown)
{
    std::string name;
    ASSERT_TRUE(platform::GetHostName(name));
    EXPECT_FALSE(name.empty());
}

bool FakeResolver(const std::string& name, std::vector<DWORD>& addresses)
{
    if (name == "peer.test") {
        addresses = {htonl(0x7F000001u), htonl(0x7F000002u)};
        return true;
    }
    WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
}

TEST(Addresses, ConnectResolvesHostNamesThroughTheResolver)
{
    platform::SetResolverForTesting(&FakeResolver);
    DWORD ip = 0;
    EXPECT_TRUE(platform::ResolveFirstIPv4("peer.test", ip));
    EXPECT_EQ(ip, htonl(0x7F000001u));

    CAsyncSocket listener;
    const UINT port = ListenOnLoopback(listener);
    CSocket byName;
    ASSERT_TRUE(byName.Create());
    EXPECT_TRUE(byName.Connect("peer.test", port)) << WSAGetLastError();

    CSocket unknown;
    ASSERT_TRUE(unknown.Create());
    EXPECT_FALSE(unknown.Connect("nobody.test", port));
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
    platform::SetResolverForTesting(nullptr);

    // The system's resolver knows no empty name.
    EXPECT_FALSE(platform::ResolveFirstIPv4("", ip));
}

}  // namespace
