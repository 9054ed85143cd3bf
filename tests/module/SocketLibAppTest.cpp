#include <socketlib/module/SocketLibApp.h>

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/TestSeams.h>
#include <socketlib/udp/UdpSocket2.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform = socketlib::platform;

namespace {

const char kPortInitFailed[] = "Windows 通信端口初始化失败。";
const char kWinSockInitFailed[] = "WinSock 2.2初始化错误。";

// A multi-homed host: two addresses, in the resolver's fixed order.
bool TwoAddresses(const std::string&, std::vector<DWORD>& addresses)
{
    addresses = {platform::TextToIPv4("192.0.2.7"), platform::TextToIPv4("198.51.100.9")};
    return true;
}
bool NoAddress(const std::string&, std::vector<DWORD>&)
{
    WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
}
bool AnEmptyList(const std::string&, std::vector<DWORD>&) { return true; }

// The messages that start-up showed, each followed by a newline.
std::string g_shown;
void Collect(const char* text) { g_shown += std::string(text) + "\n"; }

// Runs start-up again under a fault or a resolver of the test's choice, and puts the
// library back into its started state afterwards.
class RestartedApp : public ::testing::Test {
protected:
    void TearDown() override
    {
        platform::SetStartupFaultForTesting(platform::StartupFault::None);
        platform::SetResolverForTesting(nullptr);
        platform::SetMessageSinkForTesting(nullptr);
        theApp.ExitInstance();
        ASSERT_TRUE(theApp.InitInstance());
    }
    // ExitInstance, then InitInstance; returns its result and the messages it showed.
    BOOL Restart(std::string& messages)
    {
        theApp.ExitInstance();
        g_shown.clear();
        platform::SetMessageSinkForTesting(Collect);
        const BOOL ok = theApp.InitInstance();
        platform::SetMessageSinkForTesting(nullptr);
        messages = g_shown;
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
    platform::SetResolverForTesting(TwoAddresses);
    std::string messages;
    ASSERT_TRUE(Restart(messages));
    EXPECT_EQ(messages, "");
    EXPECT_EQ(std::string(theApp.m_strLocalIP), "192.0.2.7");
    EXPECT_EQ(theApp.m_dwLocalIP, platform::TextToIPv4("192.0.2.7"));
}

TEST_F(RestartedApp, NoResolvableNameStillStartsWithAnEmptyText)
{
    for (const platform::ResolverForTesting resolver : {NoAddress, AnEmptyList}) {
        platform::SetResolverForTesting(resolver);
        std::string messages;
        ASSERT_TRUE(Restart(messages));
        EXPECT_EQ(messages, "");
        EXPECT_TRUE(theApp.m_strLocalIP.IsEmpty());
        EXPECT_EQ(theApp.m_dwLocalIP, 0xFFFFFFFFu);  // the conversion of the empty text
    }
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
        CUdpSocket2 endpoint;
        EXPECT_EQ(endpoint.Init(0, platform::TextToIPv4("239.255.0.1"), UDP_SEND_ONLY, 0), 0);
    }
}
