// The counts of the multicast endpoints over a real group: the system's drops when a
// receiver is held still while a sender overruns its receive buffer, and the counts read
// from another thread while the receive thread writes them (run under ThreadSanitizer too).

#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>

#include "TestEndpoints.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace mcast_test;

// Winsock reports no count of the datagrams that a full receive buffer dropped, so the
// endpoints count none there.
#if defined(_WIN32)
#  define SKIP_WITHOUT_KERNEL_DROP_COUNT() \
    GTEST_SKIP() << "Winsock reports no count of the datagrams that a full receive buffer dropped"
#else
#  define SKIP_WITHOUT_KERNEL_DROP_COUNT() static_cast<void>(0)
#endif

class McastStats : public ::testing::Test {
protected:
    const WORD port = UnusedUdpPort();
};

// Reads an endpoint's counts on a thread of its own until stopped; notes a count that went
// down, which a torn or racing read could show. Made, it has read once at least, so the
// traffic that follows overlaps its reads however late a loaded machine runs it.
class StatsReader {
public:
    template <class Endpoint>
    explicit StatsReader(const Endpoint& e)
        : m_thread([this, &e] {
              S_SOCKSTATS last{};
              while (!m_stop) {
                  const S_SOCKSTATS now = e.GetStats();
                  if (now.ullMsgRecv < last.ullMsgRecv ||
                      now.ullKernelDrops < last.ullKernelDrops ||
                      now.ullBytesRecv < last.ullBytesRecv)
                      shrank = true;
                  last = now;
                  ++reads;
              }
          })
    {
        reads.WaitUntil(testing_support::AtLeast(1));
    }
    ~StatsReader() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::atomic<bool> shrank{false};
    testing_support::Counter reads{0};

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Sends trailers of their own data type after a burst until one is delivered: a queue is
// read in order, so everything queued before it has been read, and its datagram carries the
// system's count of every drop before it. A trailer may itself be dropped while the queue
// is still full; the next one is then sent. Returns the trailers sent, 0 on the deadline.
template <class Endpoint, class Send>
int SendTrailers(Endpoint& rx, Send send)
{
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    for (WORD type = 100;; ++type) {
        send(type);
        if (rx.got.WaitForType(type, std::chrono::milliseconds(100)))
            return type - 99;
        if (std::chrono::steady_clock::now() >= end)
            return 0;
    }
}

TEST_F(McastStats, KernelDropsAreWhatWasSentAndNeverDelivered)
{
    SKIP_WITHOUT_KERNEL_DROP_COUNT();
    PacketEndpoint rx, tx;
    rx.m_bReceive = FALSE;  // held still: nothing is read while the burst arrives
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    StatsReader reader(rx);

    // Far more than the receive buffer (a few hundred KiB at most) holds.
    constexpr int kBurst = 3000;
    const Bytes msg = Pattern(1000, 1);
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(tx.SendDataEx(1000, msg.data(), 1), 1000);
    socketlib::platform::InterlockedWrite(rx.m_bReceive, TRUE);  // the receive thread reads it

    const int trailers = SendTrailers(
        rx, [&](WORD type) { EXPECT_EQ(tx.SendDataEx(1000, msg.data(), type), 1000); });
    ASSERT_GT(trailers, 0);
    const int sent = kBurst + trailers;

    reader.Stop();
    const S_SOCKSTATS stats = rx.GetStats();
    EXPECT_GT(stats.ullKernelDrops, 0u);
    EXPECT_LT(stats.ullMsgRecv, static_cast<ULONGLONG>(kBurst));
    EXPECT_EQ(stats.ullKernelDrops, static_cast<ULONGLONG>(sent) - stats.ullMsgRecv);
    EXPECT_EQ(rx.got.Count(), stats.ullMsgRecv);
    EXPECT_EQ(stats.ullBytesRecv, 1000u * stats.ullMsgRecv);
    EXPECT_EQ(tx.GetStats().ullMsgSent, static_cast<ULONGLONG>(sent));
    EXPECT_EQ(tx.GetStats().ullBytesSent, 1000u * sent);
    EXPECT_FALSE(reader.shrank);
    EXPECT_GT(reader.reads, 0);
}

// The framed endpoint counts the system's drops too: a hook that holds the receive thread
// still for the first message lets a burst overrun the buffer.
TEST_F(McastStats, FramedEndpointCountsKernelDrops)
{
    SKIP_WITHOUT_KERNEL_DROP_COUNT();
    FramedEndpoint rx, tx;
    testing_support::Observed<bool> release{false};
    rx.onData = [&](FramedEndpoint&) { release.WaitFor(true); };
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
    StatsReader reader(rx);
    const Bytes msg = Pattern(1000, 2);
    ASSERT_EQ(tx.SendData(1000, msg.data(), 1), 1000);
    ASSERT_TRUE(rx.got.WaitFor(1));
    constexpr int kBurst = 2000;
    for (int i = 0; i < kBurst; ++i)
        ASSERT_EQ(tx.SendData(1000, msg.data(), 1), 1000);
    release = true;
    ASSERT_GT(
        SendTrailers(rx, [&](WORD type) { EXPECT_EQ(tx.SendData(1000, msg.data(), type), 1000); }),
        0);
    reader.Stop();
    const S_SOCKSTATS stats = rx.GetStats();
    EXPECT_GT(stats.ullKernelDrops, 0u);
    EXPECT_EQ(stats.ullMsgRecv, rx.got.Count());
    EXPECT_LT(stats.ullMsgRecv, static_cast<ULONGLONG>(kBurst));
    EXPECT_FALSE(reader.shrank);
}

// Datagrams that break the packet rules over a real socket: each kind lands in its count.
TEST_F(McastStats, DatagramsDroppedByRuleAreCountedByKind)
{
    PlainPeer peer(TestGroup(), port, false);
    PacketEndpoint rx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    Bytes head(16, 0);
    head[0] = PACKTYPE_UDP;
    PutLE16(head, 4, 1);
    PutLE16(head, 6, 1);
    Bytes shortOne = head;
    PutLE32(shortOne, 8, 10);  // claims 10 bytes, carries none
    Bytes tooLong = Concat({head, Pattern(PACK_MAX_SIZE, 3)});
    PutLE32(tooLong, 8, PACK_MAX_SIZE);
    Bytes good = head;
    PutLE16(good, 2, 6);  // data type 6, no data
    ASSERT_TRUE(peer.Send(Bytes(10, 0)));
    ASSERT_TRUE(peer.Send(shortOne));
    ASSERT_TRUE(peer.Send(tooLong));
    ASSERT_TRUE(peer.Send(good));
    ASSERT_TRUE(rx.got.WaitForType(6));
    const S_SOCKSTATS stats = rx.GetStats();
    EXPECT_EQ(stats.ullBadLength, 2u);
    EXPECT_EQ(stats.ullTruncated, 1u);
    EXPECT_EQ(stats.ullMsgRecv, 1u);
    EXPECT_EQ(stats.ullKernelDrops, 0u);
}

}  // namespace
