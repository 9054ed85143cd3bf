#include <socketlib/platform/os/Platform.h>

#include "MulticastTestSupport.h"
#include "support/Wine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using namespace mcast_test;
namespace platform = socketlib::platform;

// A multicast socket opened the way the endpoints open theirs.
struct GroupMember {
    GroupMember(DWORD group, WORD port, DWORD iface)
    {
        s = platform::OpenMulticastSocket();
        ok = s != INVALID_SOCKET;
        int one = 1;
        ok = ok && setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one),
                              sizeof one) == 0;
        ok = ok && platform::BindMulticast(s, port, group, iface);
        ok = ok && platform::SetMulticastLoop(s, true);
        ok = ok && platform::JoinMulticastGroup(s, group, iface);
    }
    ~GroupMember()
    {
        if (s != INVALID_SOCKET)
            close(s);
    }
    SOCKET s = INVALID_SOCKET;
    bool ok = false;
};

SOCKADDR_IN To(DWORD group, WORD port)
{
    SOCKADDR_IN to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = group;
    return to;
}

// Reads one datagram within the deadline; -2 when none came.
int ReadWithin(SOCKET s, BYTE* buf, int len, int timeoutMs = static_cast<int>(kDeadline.count()))
{
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return -2;
    return platform::ReceiveDatagram(s, buf, len, nullptr);
}

bool Waiting(SOCKET s)
{
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

class MulticastInterface : public ::testing::TestWithParam<const char*> {};

// Two groups on one port, members bound to the interface or to any address: each member
// gets the datagrams of its own group only, and members of one group share the port.
TEST_P(MulticastInterface, MembersReceiveOnlyTheirOwnGroupOnASharedPort)
{
    const DWORD iface = Ip(GetParam());
    const WORD port = UnusedUdpPort();
    GroupMember a1(TestGroup(0), port, iface), a2(TestGroup(0), port, iface),
        b(TestGroup(1), port, iface);
    ASSERT_TRUE(a1.ok && a2.ok && b.ok);

    const BYTE toA[] = {'A'};
    const BYTE toB[] = {'B', 'B'};
    ASSERT_EQ(platform::SendDatagram(a1.s, toA, 1, MSG_DONTROUTE, To(TestGroup(0), port)), 1);
    ASSERT_EQ(platform::SendDatagram(a1.s, toB, 2, MSG_DONTROUTE, To(TestGroup(1), port)), 2);

    BYTE buf[16];
    if (testing_support::UnderWine()) {
        // Wine gives every socket on a shared port the datagrams of each group joined on it;
        // each member still gets its own group's, in sending order.
        const struct {
            SOCKET s;
            BYTE first;
        } members[] = {{a1.s, 'A'}, {a2.s, 'A'}, {b.s, 'B'}};
        for (const auto& m : members) {
            int got = ReadWithin(m.s, buf, sizeof buf);
            if (got == 1 && m.first == 'B')
                got = ReadWithin(m.s, buf, sizeof buf);
            ASSERT_GT(got, 0);
            EXPECT_EQ(buf[0], m.first);
        }
        return;
    }
    for (SOCKET s : {a1.s, a2.s}) {
        ASSERT_EQ(ReadWithin(s, buf, sizeof buf), 1);
        EXPECT_EQ(buf[0], 'A');
    }
    ASSERT_EQ(ReadWithin(b.s, buf, sizeof buf), 2);
    EXPECT_EQ(buf[0], 'B');
    // Loopback order is sending order: had the other group's datagram reached a member, it
    // would be waiting by now.
    EXPECT_FALSE(Waiting(a1.s));
    EXPECT_FALSE(Waiting(a2.s));
    EXPECT_FALSE(Waiting(b.s));
}

INSTANTIATE_TEST_SUITE_P(BoundTo, MulticastInterface, ::testing::Values("127.0.0.1", "0.0.0.0"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.index == 0 ? "Interface" : "AnyAddress");
                         });

TEST(MulticastSocket, ADatagramLongerThanTheReadIsAnErrorNotCut)
{
    const WORD port = UnusedUdpPort();
    GroupMember m(TestGroup(0), port, kLoopback);
    ASSERT_TRUE(m.ok);
    const Bytes big = Pattern(3001, 1), fits = Pattern(3000, 2);
    ASSERT_EQ(platform::SendDatagram(m.s, big.data(), 3001, 0, To(TestGroup(0), port)), 3001);
    ASSERT_EQ(platform::SendDatagram(m.s, fits.data(), 3000, 0, To(TestGroup(0), port)), 3000);

    BYTE buf[3000];
    EXPECT_EQ(ReadWithin(m.s, buf, sizeof buf), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
    EXPECT_EQ(ReadWithin(m.s, buf, sizeof buf), 3000);
    EXPECT_EQ(Bytes(buf, buf + 3000), fits);
}

TEST(MulticastSocket, AnEmptyDatagramReadsAsZeroBytes)
{
    const WORD port = UnusedUdpPort();
    GroupMember m(TestGroup(0), port, kLoopback);
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(platform::SendDatagram(m.s, nullptr, 0, 0, To(TestGroup(0), port)), 0);
    BYTE buf[16];
    SOCKADDR_IN from{};
    pollfd p{m.s, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kDeadline.count())), 1);
    EXPECT_EQ(platform::ReceiveDatagram(m.s, buf, sizeof buf, &from), 0);
    EXPECT_EQ(from.sin_addr.s_addr, kLoopback);
}

TEST(MulticastSocket, StopWakesABlockedReaderAndFailsLaterReads)
{
    const WORD port = UnusedUdpPort();
    GroupMember m(TestGroup(0), port, kLoopback);
    ASSERT_TRUE(m.ok);
    std::atomic<int> result{1}, error{0};
    std::atomic<bool> entered{false};
    std::thread reader([&] {
        BYTE buf[64];
        entered = true;
        const int r = platform::ReceiveDatagram(m.s, buf, sizeof buf, nullptr);
        error = WSAGetLastError();
        result = r;
    });
    while (!entered)
        std::this_thread::yield();
    // Whether the reader is already blocked or only about to read, it must come back.
    platform::StopDatagramReader(m.s);
    reader.join();
    EXPECT_EQ(result.load(), SOCKET_ERROR);
    EXPECT_EQ(error.load(), WSAESHUTDOWN);

    BYTE buf[64];
    EXPECT_EQ(platform::ReceiveDatagram(m.s, buf, sizeof buf, nullptr), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
#if !defined(_WIN32)
    // A send on it fails without raising SIGPIPE, which would end this process. (Windows has
    // no such signal, and its datagram sockets send on after the reader has been stopped.)
    EXPECT_EQ(platform::SendDatagram(m.s, buf, 1, 0, To(TestGroup(0), port)), SOCKET_ERROR);
#endif
}

int BufferSize(SOCKET s, int name)
{
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&v), &len);
    return v;
}

TEST(MulticastSocket, BuffersAreRaisedButNeverLowered)
{
    for (int name : {SO_RCVBUF, SO_SNDBUF}) {
        SOCKET s = platform::OpenMulticastSocket();
        ASSERT_NE(s, INVALID_SOCKET);
        const int before = BufferSize(s, name);
        ASSERT_TRUE(platform::RaiseSocketBuffer(s, name == SO_SNDBUF, 65536));
        EXPECT_GE(BufferSize(s, name), std::max(before, 65536));

        int small = 4096;
        setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&small), sizeof small);
        ASSERT_LT(BufferSize(s, name), 65536);
        ASSERT_TRUE(platform::RaiseSocketBuffer(s, name == SO_SNDBUF, 65536));
        EXPECT_GE(BufferSize(s, name), 65536);
        close(s);
    }
}

TEST(MulticastSocket, AnInterfaceAddressThatIsNotLocalFailsTheBind)
{
    SOCKET s = platform::OpenMulticastSocket();
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_FALSE(platform::BindMulticast(s, UnusedUdpPort(), TestGroup(0), Ip("10.255.0.9")));
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
    close(s);
}

}  // namespace
