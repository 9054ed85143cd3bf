// The life of both multicast endpoints, one typed test for the two: Close, reopening,
// Close and delete from inside a hook, and the debug check of a host class that forgets
// Close. Each case runs in a network namespace of its own.

#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>

#include "TestEndpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

// The two kinds, which the cases are named after.
namespace mcast_test {

inline Bytes Frame(WORD type, const Bytes& message)
{
    Bytes f(8);
    PutLE16(f, 0, 802);
    PutLE16(f, 2, type);
    PutLE32(f, 4, static_cast<DWORD>(message.size()));
    f.insert(f.end(), message.begin(), message.end());
    return f;
}

// The framed endpoint: messages of one datagram each.
struct Framed {
    using Endpoint = FramedEndpoint;
    using Library = CUdpSocket;
    static constexpr const char* kClass = "CUdpSocket";
    static DWORD Group() { return TestGroup(); }
    static std::vector<int> ModesWithAThread() { return {UDP_RECV_ONLY, UDP_SEND_RECV}; }
    static Bytes Message(unsigned seed) { return Pattern(2, seed); }
    static int Send(Endpoint& e, const Bytes& m, WORD type)
    {
        return e.SendData(static_cast<DWORD>(m.size()), m.data(), type);
    }
    static void ExpectClosed(Endpoint& e)
    {
        EXPECT_EQ(e.m_hDoneEvent, nullptr);
        EXPECT_TRUE(e.m_bStop);
    }
    static std::vector<DWORD> LengthsForSelfDelete() { return {5}; }
    // Two frames in one datagram: the reader must stop after the first.
    static void SendTwo(WORD port, DWORD group, DWORD len)
    {
        PlainPeer peer(group, port, false);
        ASSERT_TRUE(peer.Send(Concat({Frame(1, Pattern(len, 1)), Frame(2, Pattern(len, 2))})));
    }
};

// The packet endpoint: split messages, several datagrams each.
struct Packet {
    using Endpoint = PacketEndpoint;
    using Library = CUdpSocket2;
    static constexpr const char* kClass = "CUdpSocket2";
    static DWORD Group() { return TestGroup(); }
    static std::vector<int> ModesWithAThread()
    {
        return {UDP_RECV_ONLY, UDP_SEND_RECV, UDP_SEND_ONLY};
    }
    static Bytes Message(unsigned seed) { return Pattern(2 * DWORD{PACK_MAX_DATA}, seed); }
    static int Send(Endpoint& e, const Bytes& m, WORD type)
    {
        return e.SendDataEx(static_cast<DWORD>(m.size()), m.data(), type);
    }
    static void ExpectClosed(Endpoint& e) { EXPECT_EQ(e.m_pRecvBuf, nullptr); }
    static std::vector<DWORD> LengthsForSelfDelete() { return {10, 2 * DWORD{PACK_MAX_DATA}}; }
    static void SendTwo(WORD port, DWORD group, DWORD len)
    {
        PacketEndpoint tx;
        ASSERT_EQ(tx.Init(port, group, UDP_SEND_ONLY, kLoopback), 1);
        const Bytes msg = Pattern(len, 1);
        ASSERT_EQ(tx.SendDataEx(len, msg.data(), 1), static_cast<int>(len));
        ASSERT_TRUE(tx.SendDataEx(len, msg.data(), 2) > 0);
    }
};

}  // namespace mcast_test

namespace {

using namespace mcast_test;

template <class Kind>
class MulticastLifecycle : public ::testing::Test {
protected:
    const WORD port = UnusedUdpPort();
    const DWORD group = Kind::Group();
};

using Kinds = ::testing::Types<Framed, Packet>;
TYPED_TEST_SUITE(MulticastLifecycle, Kinds);

// The receive thread is woken and waited for at once, however silent the group: the wait
// does not run out a fixed second, and nothing of the endpoint is used after Close.
TYPED_TEST(MulticastLifecycle, CloseOfASilentReceiverEndsItsThreadPromptly)
{
    using E = typename TypeParam::Endpoint;
    for (int mode : TypeParam::ModesWithAThread()) {
        auto e = std::make_unique<E>();
        ASSERT_EQ(e->Init(this->port, this->group, mode, kLoopback), 1);
        const auto start = std::chrono::steady_clock::now();
        e->Close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << mode;
        EXPECT_EQ(e->m_hRecvThread, nullptr);
        e->Close();  // twice: nothing left to release
        EXPECT_EQ(e->m_socket, INVALID_SOCKET);
        TypeParam::ExpectClosed(*e);
        e.reset();  // destruction right after Close: a thread still running would be caught
    }
}

TYPED_TEST(MulticastLifecycle, InitAfterCloseReceivesAgain)
{
    typename TypeParam::Endpoint rx, tx;
    ASSERT_EQ(tx.Init(this->port, this->group, UDP_SEND_ONLY, kLoopback), 1);
    for (int round = 1; round <= 3; ++round) {
        ASSERT_EQ(rx.Init(this->port, this->group, UDP_RECV_ONLY, kLoopback), 1);
        EXPECT_FALSE(rx.m_bStop);
        const Bytes msg = TypeParam::Message(static_cast<unsigned>(round));
        ASSERT_EQ(TypeParam::Send(tx, msg, static_cast<WORD>(round)), static_cast<int>(msg.size()));
        ASSERT_TRUE(rx.got.WaitFor(static_cast<std::size_t>(round))) << round;
        const auto last = rx.got.Snapshot().back();
        EXPECT_EQ(last.type, round);
        EXPECT_EQ(last.bytes, msg);
        rx.Close();
        // Closed, the endpoint sends nothing.
        EXPECT_EQ(TypeParam::Send(rx, msg, 1), 0);
    }
}

TYPED_TEST(MulticastLifecycle, CloseFromAHookNeitherDeadlocksNorWaitsForItself)
{
    using E = typename TypeParam::Endpoint;
    Recorder closedInHook;  // outlives rx, whose hook uses it
    E rx, tx;
    rx.onData = [&](E& self) {
        self.Close();
        self.Close();
        closedInHook.Add(0, nullptr, self.m_socket == INVALID_SOCKET ? 1 : 0);
    };
    ASSERT_EQ(rx.Init(this->port, this->group, UDP_RECV_ONLY, kLoopback), 1);
    ASSERT_EQ(tx.Init(this->port, this->group, UDP_SEND_ONLY, kLoopback), 1);
    const Bytes msg = TypeParam::Message(1);
    ASSERT_EQ(TypeParam::Send(tx, msg, 1), static_cast<int>(msg.size()));
    ASSERT_TRUE(closedInHook.WaitFor(1));
    EXPECT_EQ(closedInHook.Snapshot()[0].type, 1);
    // The thread ends by itself; a Close from this thread waits for it and releases the rest.
    rx.Close();
    EXPECT_EQ(rx.m_hRecvThread, nullptr);
    TypeParam::ExpectClosed(rx);
    EXPECT_EQ(rx.got.Count(), 1u);
}

TYPED_TEST(MulticastLifecycle, AHookMayDeleteItsEndpoint)
{
    using E = typename TypeParam::Endpoint;
    for (DWORD len : TypeParam::LengthsForSelfDelete()) {
        auto receiveThread = std::make_shared<ThreadEnd>();
        Recorder seen;
        auto* rx = new E;
        rx->onData = [&seen, receiveThread](E& self) {
            receiveThread->Watch();
            seen.Add(0, nullptr, 1);
            delete &self;
        };
        ASSERT_EQ(rx->Init(this->port, this->group, UDP_RECV_ONLY, kLoopback), 1);
        TypeParam::SendTwo(this->port, this->group, len);
        ASSERT_TRUE(receiveThread->WaitForEnd()) << len;
        EXPECT_EQ(seen.Count(), 1u) << len;
    }
}

TYPED_TEST(MulticastLifecycle, DestroyingAHostClassWithItsReceiveThreadRunningAbortsInDebugBuilds)
{
    ExpectAbortWhenAHostClassForgetsClose<typename TypeParam::Library>(TypeParam::kClass,
                                                                       this->port, this->group);
    // Closed by the host's own destructor: no abort.
    typename TypeParam::Endpoint host;
    ASSERT_EQ(host.Init(this->port, this->group, UDP_RECV_ONLY, kLoopback), 1);
}

}  // namespace
