/*
 * Checks a framed UDP endpoint against real sockets on loopback: what Init opens, what SendData
 * puts on the wire and what the receive thread hands over. A message travels as an 8-byte
 * little-endian header (magic, type, length) and then its bytes. PlainPeer takes the other side
 * where raw datagrams matter; elsewhere two endpoints talk to each other, or one to itself.
 * Receivers are opened before the first send, since UDP keeps nothing for a socket that is not
 * there yet, and tests wait on `got` because delivery is asynchronous.
 */
#include <socketlib/udp/UdpSocket.h>

#include "TestEndpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace mcast_test;

// Lays out one frame by hand, independent of the code under test. Frame(3, three bytes) gives 22
// 03 03 00 03 00 00 00 and then the message, 11 bytes in all. Another magic leaves the rest well
// formed, so a receiver can refuse the frame on the magic alone.
Bytes Frame(WORD type, const Bytes& message, WORD magic = 802)
{
    Bytes f(8);
    PutLE16(f, 0, magic);
    PutLE16(f, 2, type);
    PutLE32(f, 4, static_cast<DWORD>(message.size()));
    f.insert(f.end(), message.begin(), message.end());
    return f;
}

class FramedTest : public ::testing::Test {
protected:
    // Chosen anew for each test, because gtest builds a fresh fixture object per test. All sockets
    // within one test must share it to hear each other.
    const WORD port = UnusedUdpPort();
};

// One Init mode and what it must open: receives stands for the receive thread and its event, sends
// for the send event.
struct ModeCase {
    const char* name;
    int mode;
    bool receives, sends;
};
// gtest finds this by argument-dependent lookup, so it must stay in ModeCase's namespace;
// otherwise failures print the struct as raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class FramedModes : public FramedTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FramedModes, OpenWhatTheModeNeedsAndSendInEveryMode)
{
    const ModeCase c = GetParam();
    PlainPeer peer(TestGroup(), port);
    ASSERT_TRUE(peer.Ok());
    FramedEndpoint e;
    ASSERT_EQ(e.Init(port, TestGroup(), c.mode, kLoopback), 1);
    EXPECT_NE(e.m_socket, INVALID_SOCKET);
    EXPECT_EQ(e.m_hRecvThread != nullptr, c.receives);
    EXPECT_EQ(e.m_hRecvEvent != nullptr, c.receives);
    EXPECT_EQ(e.m_hSendEvent != nullptr, c.sends);
    EXPECT_NE(e.m_hDoneEvent, nullptr);
    EXPECT_EQ(e.m_addrGroup.sin_family, AF_INET);
    EXPECT_EQ(e.m_addrGroup.sin_port, htons(port));
    EXPECT_EQ(e.m_addrGroup.sin_addr.s_addr, TestGroup());
    // Raised to at least 64 KiB where the mode uses them, never below the system's default.
    if (c.receives) {
        // The larger of the two bounds counts: with a default of 8192 the buffer must reach 65536,
        // with a default of 200000 it must stay at 200000 or more.
        EXPECT_GE(BufferSize(e.m_socket, SO_RCVBUF), std::max(65536, DefaultBufferSize(SO_RCVBUF)));
    }
    if (c.sends) {
        EXPECT_GE(BufferSize(e.m_socket, SO_SNDBUF), std::max(65536, DefaultBufferSize(SO_SNDBUF)));
    }

    const Bytes msg = Pattern(100, 1);
    // Sending has to work in RecvOnly too, where the send event was just seen to be null, so
    // SendData cannot depend on that event.
    EXPECT_EQ(e.SendData(100, msg.data(), 9), 100);
    Datagram head, body;
    ASSERT_TRUE(peer.Receive(head));
    ASSERT_TRUE(peer.Receive(body));
    EXPECT_EQ(head.bytes.size(), 8u);
    EXPECT_EQ(body.bytes, msg);
    e.Close();
    EXPECT_EQ(e.m_socket, INVALID_SOCKET);
    EXPECT_EQ(e.m_hRecvThread, nullptr);
    EXPECT_EQ(e.m_hDoneEvent, nullptr);
    EXPECT_EQ(e.m_hSendEvent, nullptr);
    EXPECT_EQ(e.m_hRecvEvent, nullptr);
}

// The lambda makes the mode name the test's suffix, as in .../RecvOnly. gtest accepts only
// letters, digits and underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Modes, FramedModes,
                         ::testing::Values(ModeCase{"RecvOnly", UDP_RECV_ONLY, true, false},
                                           ModeCase{"SendOnly", UDP_SEND_ONLY, false, true},
                                           ModeCase{"SendRecv", UDP_SEND_RECV, true, true}),
                         [](const ::testing::TestParamInfo<ModeCase>& p) {
                             return std::string(p.param.name);
                         });

// A refused Init must leave the endpoint as if never opened, with no socket or thread behind.
TEST_F(FramedTest, AnUnknownModeFails)
{
    for (int mode : {-1, 3, 4}) {
        FramedEndpoint e;
        EXPECT_EQ(e.Init(port, TestGroup(), mode, kLoopback), 0) << mode;
        EXPECT_EQ(e.m_socket, INVALID_SOCKET);
        EXPECT_EQ(e.m_hRecvThread, nullptr);
    }
}

TEST_F(FramedTest, SendRecvReceivesItsOwnMessages)
{
    FramedEndpoint e;
    ASSERT_EQ(e.Init(port, TestGroup(), UDP_SEND_RECV, kLoopback), 1);
    const Bytes msg = Pattern(300, 2);
    ASSERT_EQ(e.SendData(300, msg.data(), 0xBEEF), 300);
    ASSERT_TRUE(e.got.WaitFor(1));
    const auto m = e.got.Snapshot()[0];
    EXPECT_EQ(m.bytes, msg);
    EXPECT_EQ(m.type, 0xBEEF);
    EXPECT_EQ(m.fromIP, kLoopback);
}

class FramedSizes : public FramedTest, public ::testing::WithParamInterface<DWORD> {};

// Every message that fits one datagram arrives whole, in place in the reader's buffer.
TEST_P(FramedSizes, AMessageThatFitsOneDatagramArrivesWhole)
{
    const DWORD len = GetParam();
    FramedEndpoint rx, tx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    const Bytes msg = Pattern(len, len);
    // The type doubles as a copy of the length; the largest, 65507, still fits in 16 bits. For
    // length 0 the expected return is 0, although the header does go out.
    ASSERT_EQ(tx.SendData(len, msg.data(), static_cast<WORD>(len)), static_cast<int>(len));
    // A second message behind it shows that the reader stayed in step.
    const Bytes tail = Pattern(7, 3);
    ASSERT_EQ(tx.SendData(7, tail.data(), 1), 7);
    ASSERT_TRUE(rx.got.WaitFor(2));
    const auto got = rx.got.Snapshot();
    EXPECT_EQ(got[0].bytes, msg);
    EXPECT_EQ(got[0].type, static_cast<WORD>(len));
    EXPECT_EQ(got[1].bytes, tail);
    EXPECT_TRUE(rx.pointerInBuffer);
}

// 0 sends a header alone, the pairs sit on either side of 4096 and 8192, and 65507 is the most one
// IPv4 datagram carries: 65535 less 20 bytes of IP header and 8 of UDP header.
INSTANTIATE_TEST_SUITE_P(Lengths, FramedSizes,
                         ::testing::Values(0u, 1u, 4096u, 4097u, 8192u, 8193u, 40000u, 65507u));

TEST_F(FramedTest, AMessageTooLongForOneDatagramIsRefusedBeforeItsHeader)
{
    PlainPeer peer(TestGroup(), port);
    FramedEndpoint tx;
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    const Bytes big(65508, 0xAA);
    EXPECT_EQ(tx.SendData(65508, big.data(), 1), 0);
    // With 2 MiB announced and a null pointer, the length must be refused before the data is read.
    EXPECT_EQ(tx.SendData(2u << 20, nullptr, 1), 0);
    // The first datagram to arrive is the header of the message sent next.
    ASSERT_EQ(tx.SendData(3, big.data(), 2), 3);
    Datagram d;
    ASSERT_TRUE(peer.Receive(d));
    // Magic 802 is 0x0322, hence 22 03; then type 2 and length 3. Had the refused 65508-byte
    // message let its header out, type 1 and length E4 FF 00 00 would arrive here instead.
    EXPECT_EQ(d.bytes, Bytes({0x22, 0x03, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00}));
}

// What a peer written from the wire format alone sees: a header datagram, then one message
// datagram, with time-to-live 3.
TEST_F(FramedTest, DatagramsOnTheWireAreByteExact)
{
    PlainPeer peer(TestGroup(), port);
    FramedEndpoint tx;
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    const Bytes msg = Pattern(1000, 4);
    ASSERT_EQ(tx.SendData(1000, msg.data(), 0x0102), 1000);
    // SendData returns the message length, so 0 is the success value here, the same number a
    // refusal gives. Only the wire tells them apart.
    ASSERT_EQ(tx.SendData(0, nullptr, 0xFFFF), 0);

    Datagram d;
    ASSERT_TRUE(peer.Receive(d));
    // Type 0x0102 goes out as 02 01, and length 1000, which is 0x03E8, as E8 03 00 00.
    EXPECT_EQ(d.bytes, Bytes({0x22, 0x03, 0x02, 0x01, 0xE8, 0x03, 0x00, 0x00}));
    EXPECT_EQ(d.ttl, 3);
    EXPECT_EQ(d.from.sin_port, htons(port));
    ASSERT_TRUE(peer.Receive(d));
    EXPECT_EQ(d.bytes, msg);
    EXPECT_EQ(d.ttl, 3);
    // An empty message is its header alone.
    ASSERT_TRUE(peer.Receive(d));
    EXPECT_EQ(d.bytes, Bytes({0x22, 0x03, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}));
    // No zero-length datagram may follow the header of an empty message.
    EXPECT_TRUE(peer.Empty());
}

// Frames from a plain peer, however they are laid into datagrams.
TEST_F(FramedTest, FramesFromAPlainPeerAreDelivered)
{
    PlainPeer peer(TestGroup(), port, false);
    FramedEndpoint rx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    const Bytes whole = Pattern(UDP_MAX_DATAGRAM - 8, 4), a = Pattern(10, 5), b = Pattern(8000, 6),
                c = Pattern(3, 7);

    ASSERT_TRUE(peer.Send(Frame(4, whole)));  // the largest datagram, header and message in one
    // The two frames take 18 and 8008 bytes. The reader must use the first length to find the
    // second header at offset 18.
    Bytes two = Frame(1, a);                  // two frames in one datagram
    const Bytes fb = Frame(2, b);
    two.insert(two.end(), fb.begin(), fb.end());
    ASSERT_TRUE(peer.Send(two));
    ASSERT_TRUE(peer.Send(Frame(0, HeaderFreePattern(20, 8), 0x1234)));  // bad magic: dropped
    const Bytes fc = Frame(3, c);                                        // header and message apart
    ASSERT_TRUE(peer.Send(Bytes(fc.begin(), fc.begin() + 8)));
    ASSERT_TRUE(peer.Send(Bytes(fc.begin() + 8, fc.end())));

    // Type 3 is sent last, so once it is in, the earlier frames have had their turn. Exactly four
    // messages then show that the bad-magic frame was dropped without disturbing the split frame
    // after it.
    ASSERT_TRUE(rx.got.WaitForType(3));
    const auto got = rx.got.Snapshot();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].type, 4);
    EXPECT_TRUE(got[0].bytes == whole);
    EXPECT_EQ(got[1].bytes, a);
    EXPECT_EQ(got[1].type, 1);
    EXPECT_EQ(got[2].bytes, b);
    EXPECT_EQ(got[3].bytes, c);
}

TEST_F(FramedTest, SendDataBeforeInitAndAfterCloseReturnsZero)
{
    FramedEndpoint e;
    const BYTE b[4] = {};
    // The length is not 0, so a return of 0 can only mean that nothing was sent.
    EXPECT_EQ(e.SendData(4, b, 1), 0);
    ASSERT_EQ(e.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    e.Close();
    EXPECT_EQ(e.SendData(4, b, 1), 0);
}

TEST_F(FramedTest, InitOnAnOpenEndpointReopensIt)
{
    FramedEndpoint rx, tx;
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    // No Close in between: Init itself has to shut the receive-only socket and thread before
    // opening in the new mode.
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_SEND_RECV, kLoopback), 1);
    const BYTE b = 1;
    ASSERT_EQ(tx.SendData(1, &b, 5), 1);
    ASSERT_TRUE(rx.got.WaitFor(1));
    // One receive thread only: a second one would deliver the message twice.
    ASSERT_EQ(tx.SendData(1, &b, 6), 1);
    ASSERT_TRUE(rx.got.WaitForType(6));
    EXPECT_EQ(rx.got.Count(), 2u);
}

}  // namespace
