// Split messages under an address-space limit (RLIMIT_AS, in a child process of its own):
// a packet 1 announcing 65,535 packets costs one packet's room, and when the buffer that its
// packets grow can no longer be had, that message is dropped and counted and reception goes
// on: the next message arrives. On the wire readers with the real allocator, on a packet TCP
// connection and on a multicast endpoint.

#include <socketlib/udp/UdpSocket2.h>
#include <socketlib/wire/DatagramReassembler.h>
#include <socketlib/wire/PacketStreamReader.h>

#include "TcpFixtures.h"
#include "support/Netns.h"
#include "support/MulticastEndpoints.h"
#include "support/MulticastPeer.h"
#include "support/Ports.h"
#include "support/PushedRead.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#  define ADDRESS_SPACE_SANITIZED 1
#endif

using namespace fault_test;

namespace {

constexpr DWORD kFull = PACK_MAX_DATA;
constexpr WORD kHugeCount = 0xFFFF;

// Limits the process to the address space it has now and nMiB more.
bool LimitAddressSpace(unsigned nMiB)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long kib = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            kib = std::strtoull(line.c_str() + 7, nullptr, 10);
    if (kib == 0)
        return false;
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = kib * 1024 + (rlim_t{nMiB} << 20);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// A packet of the huge message: its index in its first two bytes.
Bytes HugePacket(WORD wIndex, BYTE byPackType)
{
    Bytes p(PACK_HEAD_SIZE + kFull, 0x5A);
    socketlib::EncodeInfoPack(
        S_INFOPACK_ZN{byPackType, 1, 7, kHugeCount, wIndex, kFull, 0x0100007F}, p.data());
    p[PACK_HEAD_SIZE] = static_cast<BYTE>(wIndex);
    p[PACK_HEAD_SIZE + 1] = static_cast<BYTE>(wIndex >> 8);
    return p;
}

// How each case's child ends: 0 when the huge message was dropped for want of memory, once,
// and the good message arrived; otherwise the step that went wrong.
enum Outcome { kDone = 0, kNoSetUp = 10, kNoLimit, kNeverDropped, kGoodLost, kWrongCounts };

// Runs a case in a child process, so that the limit binds it alone. The sanitizers put an
// allocator of their own in the C library's place, whose own bookkeeping fails under the
// limit and ends the process: the case is for the real allocator.
template <class Body>
void ExpectChildDone(Body body)
{
#if defined(ADDRESS_SPACE_SANITIZED)
    (void)body;
    GTEST_SKIP() << "the sanitizers' allocator cannot run under an address-space limit";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT({ std::_Exit(body()); }, ::testing::ExitedWithCode(kDone), "");
}

class CountingSink : public socketlib::MessageSink {
public:
    bool Deliver(DWORD dwDataLen, BYTE*, WORD wDataType) override
    {
        lengths.push_back(dwDataLen);
        types.push_back(wDataType);
        return true;
    }
    std::vector<DWORD> lengths;
    std::vector<WORD> types;
};

// Feeds the huge message's packets until its drop is counted, then a good message of two
// packets; Feed(packet) hands one packet to the reader.
template <class Feed>
int HugeThenGood(const socketlib::StatsCounters& counters, const CountingSink& sink,
                 BYTE byPackType, Feed feed)
{
    if (!LimitAddressSpace(64))
        return kNoLimit;
    WORD wIndex = 1;
    for (; counters.Get(socketlib::Stat::SplitDropped) == 0; ++wIndex) {
        if (wIndex == kHugeCount)
            return kNeverDropped;  // the whole message fitted: the limit bound nothing
        feed(HugePacket(wIndex, byPackType));
    }
    const Bytes good = Pattern(kFull + 100, 2);
    for (WORD i = 1; i <= 2; ++i) {
        const DWORD n = i == 1 ? kFull : 100;
        Bytes p(PACK_HEAD_SIZE + n);
        socketlib::EncodeInfoPack(S_INFOPACK_ZN{byPackType, 1, 8, 2, i, n, 0x0100007F}, p.data());
        std::memcpy(p.data() + PACK_HEAD_SIZE, good.data() + (i - 1) * kFull, n);
        feed(p);
    }
    if (sink.lengths != std::vector<DWORD>{kFull + 100} || sink.types != std::vector<WORD>{8})
        return kGoodLost;
    return counters.Get(socketlib::Stat::SplitDropped) == 1 &&
                   counters.Get(socketlib::Stat::FrameTooLong) == 0
               ? kDone
               : kWrongCounts;
}

TEST(AddressSpace, TheDatagramReassemblerDropsTheMessageItCannotHoldAndGoesOn)
{
    ExpectChildDone([] {
        socketlib::DatagramReassembler reassembler;
        reassembler.SetMaxMessageLength(PACK_MAX_MESSAGE);
        CountingSink sink;
        return HugeThenGood(reassembler.Counters(), sink, PACKTYPE_UDP, [&](Bytes p) {
            reassembler.Push(p.data(), static_cast<int>(p.size()), sink);
        });
    });
}

class OneShotSource {
public:
    int Read(BYTE* pBuf, int nLen)
    {
        const int n = std::min(nLen, static_cast<int>(m_bytes.size() - m_nPos));
        std::memcpy(pBuf, m_bytes.data() + m_nPos, static_cast<std::size_t>(n));
        m_nPos += static_cast<std::size_t>(n);
        return n;
    }
    Bytes m_bytes;
    std::size_t m_nPos = 0;
};

TEST(AddressSpace, ThePacketStreamReaderDropsTheMessageItCannotHoldAndGoesOn)
{
    ExpectChildDone([] {
        socketlib::PacketStreamReader reader;
        reader.SetMaxMessageLength(PACK_MAX_MESSAGE);
        CountingSink sink;
        OneShotSource source;
        return HugeThenGood(reader.Counters(), sink, PACKTYPE_TCP, [&](Bytes p) {
            source.m_bytes = std::move(p);
            source.m_nPos = 0;
            testing_support::ReadOnce(reader, source, sink);
        });
    });
}

// The endpoints: the huge message's packets go out until the receiver counts its drop (the
// receiver sees its counts from any thread), then a good message, which must arrive.
template <class Stats, class Send, class Arrived>
int EndpointHugeThenGood(Stats stats, Send send, Arrived arrived)
{
    const Bytes warm = Pattern(kFull + 1, 3);  // every thread's first blocks come before
    if (!send(PacketMessageBytes(warm, 9), true) || !arrived(1))
        return kNoSetUp;
    if (!LimitAddressSpace(64))
        return kNoLimit;
    for (WORD i = 1; stats().ullSplitDropped == 0; ++i) {
        if (i == kHugeCount)
            return kNeverDropped;
        if (!send(HugePacket(i, 0), false))
            return kNoSetUp;
    }
    if (!send(PacketMessageBytes(Pattern(kFull + 100, 2), 8), true) || !arrived(2))
        return kGoodLost;
    // Datagrams the system dropped end the message too: then the drop proves less.
    const S_SOCKSTATS s = stats();
    return s.ullSplitDropped == 1 && s.ullFrameTooLong == 0 ? kDone : kWrongCounts;
}

class PacketProbe : public Receiver<CTcpSocket2> {};

TEST(AddressSpace, APacketConnectionDropsTheMessageItCannotHoldAndGoesOn)
{
    ExpectChildDone([] {
        AcceptedPeer<CListenSocket2, PacketProbe> link;
        if (!link.client)
            return int{kNoSetUp};
        PacketProbe* client = link.client;
        link.OnServer([&] { client->SetMaxMessageLength(PACK_MAX_MESSAGE); });
        return EndpointHugeThenGood([&] { return client->GetStats(); },
                                    [&](Bytes p, bool) {
                                        p[0] = PACKTYPE_TCP;
                                        return link.peer.Send(p);
                                    },
                                    [&](int n) { return client->count.WaitFor(n); });
    });
}

TEST(AddressSpace, AMulticastEndpointDropsTheMessageItCannotHoldAndGoesOn)
{
    REQUIRE_OWN_NAMESPACE();
    ExpectChildDone([] {
        const WORD port = testing_support::UnusedUdpPort();
        testing_support::PacketEndpoint rx;
        rx.SetMaxMessageLength(PACK_MAX_MESSAGE);
        testing_support::PlainPeer peer(testing_support::TestGroup(), port, false);
        if (rx.Init(port, testing_support::TestGroup(), UDP_RECV_ONLY,
                    testing_support::kLoopback) != 1)
            return int{kNoSetUp};
        rx.LargeReceiveBuffer();
        const int result = EndpointHugeThenGood(
            [&] { return rx.GetStats(); },
            [&](Bytes packets, bool) {
                // One datagram a packet.
                for (std::size_t at = 0; at < packets.size();) {
                    const std::size_t n =
                        PACK_HEAD_SIZE + testing_support::GetLE32(packets, at + 8);
                    Bytes d(packets.begin() + at, packets.begin() + at + n);
                    d[0] = PACKTYPE_UDP;
                    if (!peer.Send(d))
                        return false;
                    at += n;
                }
                return true;
            },
            [&](int n) { return rx.got.WaitFor(n); });
        rx.Close();
        // A datagram lost by the system also ends the message: the drop then proves less,
        // but the good message must still have come.
        return result == kWrongCounts && rx.GetStats().ullKernelDrops != 0 ? int{kDone} : result;
    });
}

}  // namespace
