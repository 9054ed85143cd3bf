#include <socketlib/module/SocketLibApp.h>

#include <socketlib/platform/Platform.h>
#include <socketlib/tcp/TcpSocket.h>

#include <gtest/gtest.h>

#include <string>

namespace platform = socketlib::platform;

namespace {

const char kPortInitFailed[] = "Windows 通信端口初始化失败。";
const char kWinSockInitFailed[] = "WinSock 2.2初始化错误。";

bool SeveralAddresses(const std::string&, DWORD& ipNet)
{
    ipNet = platform::TextToIPv4("192.0.2.7");  // the first of the resolver's list
    return true;
}
bool NoAddress(const std::string&, DWORD&) { return false; }

// Runs start-up again under a fault or a resolver of the test's choice, and puts the
// library back into its started state afterwards.
class RestartedApp : public ::testing::Test {
protected:
    void TearDown() override
    {
        platform::SetStartupFaultForTesting(platform::StartupFault::None);
        platform::SetResolverForTesting(nullptr);
        theApp.ExitInstance();
        ASSERT_TRUE(theApp.InitInstance());
    }
    // ExitInstance, then InitInstance; returns its result and what it wrote to stderr.
    BOOL Restart(std::string& messages)
    {
        theApp.ExitInstance();
        ::testing::internal::CaptureStderr();
        const BOOL ok = theApp.InitInstance();
        messages = ::testing::internal::GetCapturedStderr();
        return ok;
    }
};

}  // namespace

TEST(SocketLibApp, StartedAtLoadWithTheConversionOfItsText)
{
    EXPECT_TRUE(platform::SocketLayerStarted());
    EXPECT_EQ(theApp.m_dwLocalIP, platform::TextToIPv4(theApp.m_strLocalIP));
    EXPECT_EQ(theApp.GetLocalIP(), theApp.m_strLocalIP);
}

TEST_F(RestartedApp, RecordsTheFirstAddressOfTheResolver)
{
    platform::SetResolverForTesting(SeveralAddresses);
    std::string messages;
    ASSERT_TRUE(Restart(messages));
    EXPECT_EQ(messages, "");
    EXPECT_EQ(std::string(theApp.m_strLocalIP), "192.0.2.7");
    EXPECT_EQ(theApp.m_dwLocalIP, platform::TextToIPv4("192.0.2.7"));
}

TEST_F(RestartedApp, NoResolvableNameStillStartsWithAnEmptyText)
{
    platform::SetResolverForTesting(NoAddress);
    std::string messages;
    ASSERT_TRUE(Restart(messages));
    EXPECT_TRUE(theApp.m_strLocalIP.IsEmpty());
    EXPECT_EQ(theApp.m_dwLocalIP, 0xFFFFFFFFu);  // the conversion of the empty text
}

TEST_F(RestartedApp, FailuresShowTheirMessagesInOrderAndRefuseSockets)
{
    struct Case {
        platform::StartupFault fault;
        std::string expected;
    };
    const Case cases[] = {
        {platform::StartupFault::SocketSupport, std::string(kPortInitFailed) + "\n"},
        {platform::StartupFault::SocketLayer,
         std::string(kWinSockInitFailed) + "\n" + kPortInitFailed + "\n"},
    };
    for (const auto& c : cases) {
        platform::SetStartupFaultForTesting(c.fault);
        std::string messages;
        EXPECT_FALSE(Restart(messages));
        EXPECT_EQ(messages, c.expected);
        theApp.ExitInstance();  // as the loader does after a failed start-up
        EXPECT_FALSE(platform::SocketLayerStarted());
        CTcpSocket socket(1);
        EXPECT_EQ(socket.Create(0, "127.0.0.1"), 0);
        EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    }
}
