#include <socketlib/udp/UdpSocket2.h>
#include <socketlib/udp/TestSeams.h>

#include <socketlib/module/SocketLibApp.h>

#include "TestEndpoints.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#  include <fcntl.h>
#  include <sched.h>
#endif

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace mcast_test;
using testing_support::PollUntil;

constexpr DWORD D = PACK_MAX_DATA;

// A packet as a plain peer builds it.
Bytes Packet(BYTE split, WORD type, WORD count, WORD index, const Bytes& data, DWORD claimedLen)
{
    Bytes p(16);
    p[0] = PACKTYPE_UDP;
    p[1] = split;
    PutLE16(p, 2, type);
    PutLE16(p, 4, count);
    PutLE16(p, 6, index);
    PutLE32(p, 8, claimedLen);
    PutLE32(p, 12, Ip("192.168.0.10"));
    p.insert(p.end(), data.begin(), data.end());
    return p;
}
Bytes Packet(BYTE split, WORD type, WORD count, WORD index, const Bytes& data)
{
    return Packet(split, type, count, index, data, static_cast<DWORD>(data.size()));
}

class PacketTest : public ::testing::Test {
protected:
    const WORD port = UnusedUdpPort();
};

struct ModeCase {
    const char* name;
    int mode;
    bool receives;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class PacketModes : public PacketTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(PacketModes, OpenWhatTheModeNeedsAndReleaseItOnClose)
{
    const ModeCase c = GetParam();
    PacketEndpoint e;
    EXPECT_TRUE(e.m_bReceive);
    ASSERT_EQ(e.Init(port, TestGroup(), c.mode, kLoopback), 1);
    EXPECT_NE(e.m_socket, INVALID_SOCKET);
    EXPECT_NE(e.m_hEvent, nullptr);
    EXPECT_EQ(e.m_hRecvThread != nullptr, c.receives);
    EXPECT_EQ(e.m_pRecvBuf != nullptr, c.receives);
    EXPECT_EQ(e.m_addrGroup.sin_port, htons(port));
    EXPECT_EQ(e.m_addrGroup.sin_addr.s_addr, TestGroup());
    if (c.receives) {
        EXPECT_GE(BufferSize(e.m_socket, SO_RCVBUF), std::max(65536, DefaultBufferSize(SO_RCVBUF)));
    }
    if (c.mode != UDP_RECV_ONLY) {
        EXPECT_GE(BufferSize(e.m_socket, SO_SNDBUF), std::max(65536, DefaultBufferSize(SO_SNDBUF)));
    }
    e.Close();
    EXPECT_EQ(e.m_socket, INVALID_SOCKET);
    EXPECT_EQ(e.m_hEvent, nullptr);
    EXPECT_EQ(e.m_hRecvThread, nullptr);
    EXPECT_EQ(e.m_pRecvBuf, nullptr);
    EXPECT_TRUE(e.m_bStop);
}

INSTANTIATE_TEST_SUITE_P(Modes, PacketModes,
                         ::testing::Values(ModeCase{"RecvOnly", UDP_RECV_ONLY, true},
                                           ModeCase{"SendOnly", UDP_SEND_ONLY, false},
                                           ModeCase{"SendRecv", UDP_SEND_RECV, true}),
                         [](const ::testing::TestParamInfo<ModeCase>& p) {
                             return std::string(p.param.name);
                         });

TEST_F(PacketTest, AnUnknownModeFails)
{
    for (int mode : {-1, 3, 100}) {
        PacketEndpoint e;
        EXPECT_EQ(e.Init(port, TestGroup(), mode, kLoopback), 0) << mode;
        EXPECT_EQ(e.m_socket, INVALID_SOCKET);
        EXPECT_EQ(e.m_pRecvBuf, nullptr);
        EXPECT_EQ(e.m_hRecvThread, nullptr);
    }
}

struct CutCase {
    DWORD length;
    std::vector<DWORD> packets;  // data bytes of each packet, in order
    BYTE split;
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.length << " bytes"; }

class PacketCutting : public PacketTest, public ::testing::WithParamInterface<CutCase> {};

// What a peer written from the wire format alone sees of SendDataEx: byte-exact headers
// with the library's address, one datagram per packet, time-to-live 3.
TEST_P(PacketCutting, SendDataExPutsByteExactPacketsOnTheWire)
{
    const CutCase c = GetParam();
    PlainPeer peer(TestGroup(), port);
    ASSERT_TRUE(peer.Ok());
    for (DWORD local : {kLoopback, DWORD{0}}) {
        PacketEndpoint tx;
        ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, local), 1);
        const Bytes msg = Pattern(c.length, c.length);
        EXPECT_EQ(tx.SendDataEx(c.length, msg.data(), 0x0102), static_cast<int>(c.length));
        DWORD offset = 0;
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            Datagram d;
            ASSERT_TRUE(peer.Receive(d)) << i;
            ASSERT_EQ(d.bytes.size(), 16 + c.packets[i]);
            EXPECT_EQ(d.bytes[0], PACKTYPE_UDP);
            EXPECT_EQ(d.bytes[1], c.split);
            EXPECT_EQ(GetLE16(d.bytes, 2), 0x0102);
            EXPECT_EQ(GetLE16(d.bytes, 4), c.packets.size());
            EXPECT_EQ(GetLE16(d.bytes, 6), i + 1);
            EXPECT_EQ(GetLE32(d.bytes, 8), c.packets[i]);
            DWORD sender;
            std::memcpy(&sender, d.bytes.data() + 12, 4);
            EXPECT_EQ(sender, theApp.m_dwLocalIP);  // whatever address the endpoint is bound to
            EXPECT_EQ(d.ttl, 3);
            EXPECT_TRUE(std::equal(d.bytes.begin() + 16, d.bytes.end(), msg.begin() + offset));
            offset += c.packets[i];
        }
        EXPECT_TRUE(peer.Empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PacketCutting,
                         ::testing::Values(CutCase{0, {0}, 0}, CutCase{1, {1}, 0},
                                           CutCase{D - 1, {D - 1}, 0}, CutCase{D, {D}, 1},
                                           CutCase{D + 1, {D, 1}, 1}, CutCase{2 * D, {D, D}, 1},
                                           CutCase{2 * D + 32, {D, D, 32}, 1},
                                           CutCase{3 * D + 100, {D, D, D, 100}, 1}),
                         [](const ::testing::TestParamInfo<CutCase>& p) {
                             return "Bytes" + std::to_string(p.param.length);
                         });

TEST_F(PacketTest, SendDataKeepsTheCallersFieldsUnlessTheDataNeedsMorePackets)
{
    PlainPeer peer(TestGroup(), port);
    PacketEndpoint tx;
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    const Bytes msg = Pattern(D + 1, 9);
    Datagram d;

    EXPECT_EQ(tx.SendData(D, msg.data(), 7, 0, 9, 4), static_cast<int>(D));
    ASSERT_TRUE(peer.Receive(d));
    EXPECT_EQ(d.bytes.size(), 3000u);
    EXPECT_EQ(d.bytes[1], 0);
    EXPECT_EQ(GetLE16(d.bytes, 4), 9);
    EXPECT_EQ(GetLE16(d.bytes, 6), 4);

    EXPECT_EQ(tx.SendData(D + 1, msg.data(), 7, 0, 1, 1), static_cast<int>(D + 1));
    for (int index : {1, 2}) {
        ASSERT_TRUE(peer.Receive(d));
        EXPECT_EQ(d.bytes[1], 1);
        EXPECT_EQ(GetLE16(d.bytes, 4), 2);
        EXPECT_EQ(GetLE16(d.bytes, 6), index);
    }

    EXPECT_EQ(tx.SendData(100, nullptr, 3, 0, 1, 1), 100);
    ASSERT_TRUE(peer.Receive(d));
    ASSERT_EQ(d.bytes.size(), 116u);
    EXPECT_EQ(Bytes(d.bytes.begin() + 16, d.bytes.end()), Bytes(100, 0));

    EXPECT_EQ(tx.SendData(0, nullptr, 3, 0, 1, 1), 0);
    ASSERT_TRUE(peer.Receive(d));
    EXPECT_EQ(d.bytes.size(), 16u);

    EXPECT_EQ(tx.SendData(PACK_SEND_LIMIT, nullptr, 3, 0, 1, 1), 0);
    EXPECT_EQ(tx.SendDataEx(PACK_MAX_MESSAGE + 1, nullptr, 3), 0);
    EXPECT_TRUE(peer.Empty());
}

class PacketRoundTrip : public PacketTest, public ::testing::WithParamInterface<DWORD> {};

// Messages of every size come back whole to an endpoint in UDP_SEND_RECV (loopback) and to
// a second one, single packets in place, split ones reassembled.
TEST_P(PacketRoundTrip, EveryMessageArrivesWhole)
{
    const DWORD len = GetParam();
    PacketEndpoint self, other;
    ASSERT_EQ(self.Init(port, TestGroup(), UDP_SEND_RECV, kLoopback), 1);
    ASSERT_EQ(other.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    self.LargeReceiveBuffer();
    other.LargeReceiveBuffer();
    const Bytes msg = Pattern(len, len + 1);
    ASSERT_EQ(self.SendDataEx(len, msg.data(), 0x3344), static_cast<int>(len));
    for (PacketEndpoint* e : {&self, &other}) {
        ASSERT_TRUE(e->got.WaitFor(1));
        const auto m = e->got.Snapshot()[0];
        EXPECT_EQ(m.bytes.size(), msg.size());
        EXPECT_TRUE(m.bytes == msg);
        EXPECT_EQ(m.type, 0x3344);
        EXPECT_EQ(m.fromIP, kLoopback);
        EXPECT_TRUE(e->singleInPlace);
        // The hook saw the header of the single or last packet, in place in the receive
        // buffer with that packet's data behind it.
        const auto h = e->heads.Snapshot();
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(GetLE16(h[0].bytes, 4), GetLE16(h[0].bytes, 6));
        EXPECT_TRUE(e->headInPlace);
        const DWORD lastLen = len == 0 ? 0 : (len % D == 0 ? D : len % D);
        const auto b = e->behind.Snapshot();
        ASSERT_EQ(b.size(), 1u);
        EXPECT_TRUE(b[0].bytes == Bytes(msg.end() - lastLen, msg.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, PacketRoundTrip,
                         ::testing::Values(0u, 1u, D - 1, D, D + 1, 5 * D, 1u << 20, 3u << 20,
                                           (3u << 20) + 12345));

TEST_F(PacketTest, TheHeaderHookChoosesTheDataType)
{
    PacketEndpoint e;
    e.typeFor = [](const S_INFOPACK_ZN& h) { return static_cast<WORD>(h.wDataType + 1); };
    ASSERT_EQ(e.Init(port, TestGroup(), UDP_SEND_RECV, kLoopback), 1);
    const Bytes msg = Pattern(2 * D, 1);
    ASSERT_EQ(e.SendDataEx(10, msg.data(), 41), 10);
    ASSERT_EQ(e.SendDataEx(2 * D, msg.data(), 51), static_cast<int>(2 * D));
    ASSERT_TRUE(e.got.WaitFor(2));
    EXPECT_EQ(e.got.Snapshot()[0].type, 42);
    EXPECT_EQ(e.got.Snapshot()[1].type, 52);
}

// The header hook may delete its endpoint: that message's HandleData is never called, and
// the receive thread touches nothing of the endpoint again and ends, the assembly buffer of
// a split message going with it.
TEST_F(PacketTest, TheHeaderHookMayDeleteItsEndpoint)
{
    for (DWORD len : {DWORD{10}, 2 * D}) {
        auto receiveThread = std::make_shared<ThreadEnd>();
        std::atomic<int> hooked{0};
        std::atomic<int> delivered{0};
        auto* rx = new PacketEndpoint;
        rx->onData = [&delivered](PacketEndpoint&) { ++delivered; };
        rx->typeFor = [rx, receiveThread, &hooked](const S_INFOPACK_ZN&) {
            receiveThread->Watch();
            ++hooked;
            delete rx;
            return WORD{1};
        };
        ASSERT_EQ(rx->Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
        PacketEndpoint tx;
        ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
        const Bytes msg = Pattern(len, 1);
        ASSERT_EQ(tx.SendDataEx(len, msg.data(), 1), static_cast<int>(len));
        ASSERT_EQ(tx.SendDataEx(len, msg.data(), 2), static_cast<int>(len));
        ASSERT_TRUE(receiveThread->WaitForEnd()) << len;
        EXPECT_EQ(hooked, 1) << len;
        EXPECT_EQ(delivered, 0) << len;
    }
}

// Datagrams from a plain peer: only those whose length is their header plus dwDataLen are
// taken; one too long to be a packet is dropped too, and the endpoint reads on.
TEST_F(PacketTest, DatagramsOfTheWrongLengthAreDropped)
{
    PlainPeer peer(TestGroup(), port, false);
    PacketEndpoint rx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    const Bytes full = Pattern(D, 1);
    ASSERT_TRUE(peer.Send(Bytes(10, 0)));
    ASSERT_TRUE(peer.Send(Packet(0, 1, 1, 1, full, 100)));          // 3000 bytes claiming 100
    ASSERT_TRUE(peer.Send(Packet(0, 2, 1, 1, Pattern(5, 2), 6)));   // one byte short
    ASSERT_TRUE(peer.Send(Packet(0, 3, 1, 1, Pattern(D + 1, 3))));  // 3001 bytes
    ASSERT_TRUE(peer.Send(Packet(0, 4, 1, 1, Pattern(70, 4), 0xFFFFFFF0u)));
    ASSERT_TRUE(peer.Send(Packet(0, 5, 1, 1, full)));  // 3000 bytes, exact
    ASSERT_TRUE(peer.Send(Packet(0, 6, 1, 1, {})));    // 16 bytes, exact
    ASSERT_TRUE(rx.got.WaitForType(6));
    const auto got = rx.got.Snapshot();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, 5);
    EXPECT_EQ(got[0].bytes, full);
    EXPECT_EQ(got[1].type, 6);
    EXPECT_TRUE(got[1].bytes.empty());
}

TEST_F(PacketTest, ASinglePacketDuringAnAssemblyLeavesItsLengthAlone)
{
    PlainPeer peer(TestGroup(), port, false);
    PacketEndpoint rx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    const Bytes p1 = Pattern(D, 1), p2 = Pattern(D, 2), p3 = Pattern(40, 3), single = Pattern(9, 4);
    ASSERT_TRUE(peer.Send(Packet(1, 7, 3, 1, p1)));
    ASSERT_TRUE(peer.Send(Packet(0, 8, 1, 1, single)));
    ASSERT_TRUE(peer.Send(Packet(1, 7, 3, 2, p2)));
    ASSERT_TRUE(peer.Send(Packet(1, 7, 3, 3, p3)));
    ASSERT_TRUE(rx.got.WaitFor(2));
    const auto got = rx.got.Snapshot();
    EXPECT_EQ(got[0].type, 8);
    EXPECT_EQ(got[0].bytes, single);
    EXPECT_EQ(got[1].type, 7);
    EXPECT_EQ(got[1].bytes, Concat({p1, p2, p3}));
}

// Split packets outside the packet limits are refused; split messages whose packets do not
// come whole and in order are dropped, each counted once; nothing is written past a buffer
// (the sanitizer runs watch it).
TEST_F(PacketTest, SplitPacketsOutOfOrderOrLimitsAreDroppedAndCounted)
{
    PlainPeer peer(TestGroup(), port, false);
    PacketEndpoint rx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    const Bytes d = Pattern(D, 1);
    // Outside the limits: a count of 0, split packets numbered 0, an index above the count.
    ASSERT_TRUE(peer.Send(Packet(1, 3, 0, 1, d)));
    ASSERT_TRUE(peer.Send(Packet(1, 3, 0, 0, d)));
    ASSERT_TRUE(peer.Send(Packet(1, 3, 2, 0, d)));
    ASSERT_TRUE(peer.Send(Packet(1, 3, 2, 3, d)));
    // Two messages interleaved.
    ASSERT_TRUE(peer.Send(Packet(1, 5, 2, 1, d)));
    ASSERT_TRUE(peer.Send(Packet(1, 6, 2, 1, d)));
    ASSERT_TRUE(peer.Send(Packet(1, 5, 2, 2, d)));
    ASSERT_TRUE(peer.Send(Packet(1, 6, 2, 2, d)));
    // A repeated packet.
    ASSERT_TRUE(peer.Send(Packet(1, 4, 3, 1, d)));
    ASSERT_TRUE(peer.Send(Packet(1, 4, 3, 2, d)));
    ASSERT_TRUE(peer.Send(Packet(1, 4, 3, 2, d)));
    ASSERT_TRUE(peer.Send(Packet(1, 4, 3, 3, d)));
    ASSERT_TRUE(peer.Send(Packet(0, 9, 1, 1, Pattern(3, 3))));  // sentinel
    ASSERT_TRUE(rx.got.WaitForType(9));
    const auto got = rx.got.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 9);
    const S_SOCKSTATS stats = rx.GetStats();
    EXPECT_EQ(stats.ullBadPacket, 4u);
    EXPECT_EQ(stats.ullSplitDropped, 3u);
}

// A split message that lost a packet, first, middle or last, is never delivered and counts
// once; the next whole message is delivered.
TEST_F(PacketTest, LostPacketsDropTheirMessage)
{
    PlainPeer peer(TestGroup(), port, false);
    PacketEndpoint rx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    const Bytes a = Pattern(D, 1), b = Pattern(D, 2), c = Pattern(77, 3);
    // Middle lost.
    ASSERT_TRUE(peer.Send(Packet(1, 1, 3, 1, a)));
    ASSERT_TRUE(peer.Send(Packet(1, 1, 3, 3, c)));
    // First lost, no assembly in progress.
    ASSERT_TRUE(peer.Send(Packet(1, 2, 3, 2, b)));
    ASSERT_TRUE(peer.Send(Packet(1, 2, 3, 3, c)));
    // Last lost, then a new message.
    ASSERT_TRUE(peer.Send(Packet(1, 3, 3, 1, a)));
    ASSERT_TRUE(peer.Send(Packet(1, 3, 3, 2, b)));
    ASSERT_TRUE(peer.Send(Packet(1, 4, 2, 1, b)));
    ASSERT_TRUE(peer.Send(Packet(1, 4, 2, 2, c)));
    ASSERT_TRUE(rx.got.WaitForType(4));
    const auto got = rx.got.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 4);
    EXPECT_EQ(got[0].bytes, Concat({b, c}));
    EXPECT_EQ(rx.GetStats().ullSplitDropped, 3u);
}

// The host's limit on message length: a message over it is dropped and counted, the next one
// delivered.
TEST_F(PacketTest, MessagesOverTheHostsLimitAreDropped)
{
    PacketEndpoint rx, tx;
    EXPECT_EQ(rx.GetMaxMessageLength(), 64u * 1024 * 1024);
    rx.SetMaxMessageLength(2 * D);
    EXPECT_EQ(rx.GetMaxMessageLength(), 2 * D);
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    const Bytes over = Pattern(2 * D + 1, 1), at = Pattern(2 * D, 2);
    ASSERT_EQ(tx.SendDataEx(DWORD(over.size()), over.data(), 1), int(over.size()));
    ASSERT_EQ(tx.SendDataEx(DWORD(at.size()), at.data(), 2), int(at.size()));
    ASSERT_TRUE(rx.got.WaitForType(2));
    const auto got = rx.got.Snapshot();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, at);
    EXPECT_EQ(rx.GetStats().ullFrameTooLong, 1u);
    EXPECT_EQ(rx.GetStats().ullBytesDropped, over.size());
}

double CpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// While m_bReceive is 0 nothing is read and no core is burnt; set back to 1, the datagrams
// that waited in the socket are delivered.
TEST_F(PacketTest, ReceivingPausedHoldsTheDatagramsWithoutBurningACore)
{
    PacketEndpoint rx, tx;
    rx.m_bReceive = FALSE;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    const Bytes msg = Pattern(50, 1);
    for (WORD t = 1; t <= 3; ++t)
        ASSERT_EQ(tx.SendDataEx(50, msg.data(), t), 50);

    // Measured over a stretch of wall time: a thread looking at its flag without pause would
    // take all of it.
    const double cpuBefore = CpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_LT(CpuSeconds() - cpuBefore, 0.5 * wall);
    EXPECT_EQ(rx.got.Count(), 0u);

    socketlib::platform::InterlockedWrite(rx.m_bReceive, TRUE);
    ASSERT_TRUE(rx.got.WaitFor(3));
    EXPECT_EQ(rx.got.Snapshot()[2].type, 3);
}

// A host's send thread, made as the class expects: suspended until the first hand-over,
// resumed once after Close to end.
TEST_F(PacketTest, TheSendThreadSendsEachMessageHandedOver)
{
    PacketEndpoint rx, tx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    rx.LargeReceiveBuffer();
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    tx.StartSendThread(1 << 20);
    std::vector<Bytes> sent;
    DWORD total = 0;
    for (WORD i = 0; i < 20; ++i) {
        sent.push_back(Pattern(1000u * i + 7, i));
        total += static_cast<DWORD>(sent.back().size());
        EXPECT_EQ(tx.StartSendData(static_cast<DWORD>(sent.back().size()), sent.back().data(), i),
                  1);
    }
    ASSERT_TRUE(rx.got.WaitFor(sent.size()));
    const auto got = rx.got.Snapshot();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].type, i);
        EXPECT_TRUE(got[i].bytes == sent[i]) << i;
    }
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (socketlib::platform::InterlockedRead(tx.m_dwTotalSent) != total &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
    EXPECT_EQ(socketlib::platform::InterlockedRead(tx.m_dwTotalSent), total);
    tx.StopSendThread();
}

// An empty hand-over leaves the send thread nothing to send: it is done at once, so a host
// that waits for m_bSendPending to fall is not left waiting, and the next message goes out
// alone.
TEST_F(PacketTest, AnEmptyHandOverIsDoneAtOnceWithNothingSent)
{
    PlainPeer peer(TestGroup(), port);
    PacketEndpoint tx;
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    tx.StartSendThread(64);
    const auto slotEmpty = [&] { return !socketlib::platform::InterlockedRead(tx.m_bSendPending); };
    const BYTE b[3] = {1, 2, 3};
    EXPECT_EQ(tx.StartSendData(0, b, 5), 1);
    EXPECT_TRUE(PollUntil(slotEmpty));
    EXPECT_EQ(socketlib::platform::InterlockedRead(tx.m_dwTotalSent), 0u);
    EXPECT_EQ(tx.StartSendData(3, b, 6), 1);
    Datagram d;
    ASSERT_TRUE(peer.Receive(d));
    EXPECT_EQ(GetLE16(d.bytes, 2), 6);
    EXPECT_EQ(d.bytes.size(), 19u);
    EXPECT_TRUE(PollUntil(slotEmpty));
    EXPECT_EQ(socketlib::platform::InterlockedRead(tx.m_dwTotalSent), 3u);
    EXPECT_TRUE(peer.Empty());
    tx.StopSendThread();
}

// The hand-over comes just when the send thread has found nothing to send and is about to
// wait: it is still sent.
TEST_F(PacketTest, AHandOverJustBeforeTheThreadWaitsIsSent)
{
    PacketEndpoint rx, tx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    const Bytes first = Pattern(100, 1), second = Pattern(200, 2);
    std::atomic<int> idles{0};
    socketlib::SetSendSeamForTesting(tx, [&](socketlib::SendSeam s) {
        // The first time the thread idles (after the first message), another thread hands the
        // next message over before the send thread goes on to wait.
        if (s == socketlib::SendSeam::ThreadIdle && ++idles == 1) {
            std::thread([&] { tx.StartSendData(200, second.data(), 2); }).join();
        }
    });
    tx.StartSendThread(1024);
    ASSERT_EQ(tx.StartSendData(100, first.data(), 1), 1);
    ASSERT_TRUE(rx.got.WaitFor(2));
    EXPECT_EQ(rx.got.Snapshot()[1].bytes, second);
    tx.StopSendThread();
}

// A hand-over while the previous message is being sent waits for the slot: the message in
// flight is never overwritten, and the new one is sent once the send is done, however long
// the send is held (holdFor; past the 3000 ms that bound a wait for a thread that does not
// run, too).
void HandOverDuringASend(WORD port, std::chrono::milliseconds holdFor)
{
    PacketEndpoint rx, tx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    rx.LargeReceiveBuffer();
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    const Bytes first = Pattern(5 * D + 1, 1), second = Pattern(4 * D, 2);

    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool releaseSend = false;
    Recorder sending, waiting;
    socketlib::SetSendSeamForTesting(tx, [&](socketlib::SendSeam s) {
        if (s == socketlib::SendSeam::ThreadSending && sending.Count() == 0) {
            sending.Add(0, nullptr, 0);
            std::unique_lock<std::mutex> lock(gateLock);
            gateChanged.wait(lock, [&] { return releaseSend; });
        } else if (s == socketlib::SendSeam::HandOverWaiting) {
            waiting.Add(0, nullptr, 0);
        }
    });
    tx.StartSendThread(first.size());
    ASSERT_EQ(tx.StartSendData(static_cast<DWORD>(first.size()), first.data(), 1), 1);
    ASSERT_TRUE(sending.WaitFor(1));  // the first message is in flight

    std::atomic<int> secondResult{-1};
    std::thread handOver([&] {
        secondResult = tx.StartSendData(static_cast<DWORD>(second.size()), second.data(), 2);
    });
    ASSERT_TRUE(waiting.WaitFor(1));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), tx.m_pSendBuf));
    if (holdFor.count() > 0) {
        // Nothing to wait for: what is checked is that nothing happens while the send is held.
        std::this_thread::sleep_for(holdFor);
        EXPECT_EQ(secondResult.load(), -1);  // still waiting, not refused
    }
    {
        std::lock_guard<std::mutex> lock(gateLock);
        releaseSend = true;
    }
    gateChanged.notify_all();
    handOver.join();
    EXPECT_EQ(secondResult.load(), 1);
    ASSERT_TRUE(rx.got.WaitFor(2));
    const auto got = rx.got.Snapshot();
    EXPECT_TRUE(got[0].bytes == first);
    EXPECT_TRUE(got[1].bytes == second);
    tx.StopSendThread();
}

TEST_F(PacketTest, AHandOverWaitsWhileTheSlotIsInUse)
{
    HandOverDuringASend(port, std::chrono::milliseconds(0));
}

TEST_F(PacketTest, AHandOverWaitsForASendHeldPastTheBound)
{
    HandOverDuringASend(port, std::chrono::milliseconds(3500));
}

TEST_F(PacketTest, CloseWhileTheSendThreadCutsAMessageEndsItWithoutGrowingTheTotal)
{
    PlainPeer peer(TestGroup(), port);
    PacketEndpoint tx;
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    socketlib::SetSendSeamForTesting(tx, [&](socketlib::SendSeam s) {
        if (s == socketlib::SendSeam::ThreadSending)
            tx.Close();
    });
    tx.StartSendThread(10 * D);
    const Bytes msg = Pattern(10 * D, 1);
    ASSERT_EQ(tx.StartSendData(10 * D, msg.data(), 1), 1);
    ResumeThread(tx.m_hSendThread);
    ASSERT_EQ(WaitForSingleObject(tx.m_hSendThread, static_cast<DWORD>(kDeadline.count())),
              WAIT_OBJECT_0);
    EXPECT_EQ(tx.m_dwTotalSent, 0u);
    EXPECT_TRUE(peer.Empty());
    tx.StopSendThread();
}

#if defined(_WIN32)
// Under Wine the wineserver makes every socket, in its own namespace, which a thread of the
// program cannot leave; Windows has no such namespace at all.
#  define SKIP_WITHOUT_UNREACHABLE_NAMESPACE() \
    GTEST_SKIP() << "needs a socket made in a network namespace with no interface (Linux only)"
#else
#  define SKIP_WITHOUT_UNREACHABLE_NAMESPACE() static_cast<void>(0)

// Runs fn on a thread of its own in a fresh network namespace with no interface up: every
// send from a socket made there fails with "network unreachable".
void InUnreachableNamespace(const std::function<void()>& fn)
{
    std::thread([&] {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0);
        fn();
    }).join();
}
#endif

// A send that keeps failing is repeated for a bounded time and then reported as
// SOCKET_ERROR; the socket is never made non-blocking behind the receive thread's back.
TEST_F(PacketTest, ARepeatedSendErrorEndsInBoundedTime)
{
    SKIP_WITHOUT_UNREACHABLE_NAMESPACE();
#if !defined(_WIN32)
    PacketEndpoint tx;
    int opened = 0;
    InUnreachableNamespace([&] { opened = tx.Init(port, TestGroup(), UDP_SEND_ONLY, 0); });
    ASSERT_EQ(opened, 1);
    const BYTE b[4] = {};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tx.SendData(4, b, 1, 0, 1, 1), SOCKET_ERROR);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(15000));
    EXPECT_EQ(fcntl(tx.m_socket, F_GETFL) & O_NONBLOCK, 0);
#endif
}

TEST_F(PacketTest, CloseEndsARepeatedSend)
{
    SKIP_WITHOUT_UNREACHABLE_NAMESPACE();
#if !defined(_WIN32)
    PacketEndpoint tx;
    int opened = 0;
    InUnreachableNamespace([&] { opened = tx.Init(port, TestGroup(), UDP_SEND_ONLY, 0); });
    ASSERT_EQ(opened, 1);
    std::atomic<int> result{0};
    Recorder started;
    std::thread sender([&] {
        const BYTE b[4] = {};
        started.Add(0, nullptr, 0);
        result = tx.SendData(4, b, 1, 0, 1, 1);
    });
    ASSERT_TRUE(started.WaitFor(1));
    const auto start = std::chrono::steady_clock::now();
    tx.Close();
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(result.load(), SOCKET_ERROR);
#endif
}

TEST_F(PacketTest, SendBeforeInitFailsAtOnce)
{
    PacketEndpoint tx;
    const BYTE b[4] = {};
    EXPECT_EQ(tx.SendData(4, b, 1, 0, 1, 1), SOCKET_ERROR);
    EXPECT_EQ(tx.SendDataEx(4, b, 1), SOCKET_ERROR);
}

// A hand-over while the previous message waits and no send thread takes it (the host has
// not started one) gives up after 3000 ms: refused with 0, the waiting message untouched.
TEST_F(PacketTest, AHandOverThatNoSendThreadTakesIsRefusedInBoundedTime)
{
    PacketEndpoint tx;
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    std::vector<BYTE> buffer(64);
    tx.m_pSendBuf = buffer.data();  // a send buffer, but no send thread
    const Bytes first = Pattern(40, 1), second = Pattern(50, 2);
    ASSERT_EQ(tx.StartSendData(40, first.data(), 1), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tx.StartSendData(50, second.data(), 2), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(15000));
    EXPECT_EQ(tx.m_dwSendLen, 40u);
    EXPECT_EQ(tx.m_wSendType, 1);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), buffer.begin()));
    tx.Close();
    tx.m_pSendBuf = nullptr;
}

// A hand-over before the host has given a send buffer is refused, whatever its length:
// nothing copied, the slot left empty and the send thread, created suspended, not woken.
// The first message handed over once the buffer is there is the first to go out.
TEST_F(PacketTest, AHandOverBeforeTheSendBufferIsSetIsRefused)
{
    PlainPeer peer(TestGroup(), port);
    PacketEndpoint tx;
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    tx.StartSendThread(64);
    BYTE* const buffer = tx.m_pSendBuf;
    tx.m_pSendBuf = nullptr;
    const Bytes early = Pattern(40, 1);
    for (const DWORD len : {DWORD{40}, DWORD{0}}) {
        EXPECT_EQ(tx.StartSendData(len, early.data(), 1), 0) << len << " bytes";
        EXPECT_FALSE(socketlib::platform::InterlockedRead(tx.m_bSendPending)) << len << " bytes";
    }
    tx.m_pSendBuf = buffer;
    const Bytes later = Pattern(30, 2);
    ASSERT_EQ(tx.StartSendData(30, later.data(), 2), 1);
    Datagram d;
    ASSERT_TRUE(peer.Receive(d));
    EXPECT_EQ(GetLE16(d.bytes, 2), 2);
    EXPECT_TRUE(Bytes(d.bytes.begin() + 16, d.bytes.end()) == later);
    tx.StopSendThread();
}

TEST_F(PacketTest, AHandOverAfterCloseIsRefused)
{
    PacketEndpoint tx;
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    tx.StartSendThread(64);
    tx.Close();
    const BYTE b[3] = {1, 2, 3};
    EXPECT_EQ(tx.StartSendData(3, b, 1), 0);
    EXPECT_FALSE(tx.m_bSendPending);
    tx.StopSendThread();
}

}  // namespace
