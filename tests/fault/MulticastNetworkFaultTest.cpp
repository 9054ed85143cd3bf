// Packet multicast across three network namespaces joined by a bridge that drops,
// duplicates and reorders datagrams at random (nftables: drop, dup and a priority that sends
// the datagram through a slow HTB class, so later ones overtake it). A plain socket beside
// each receiving endpoint records the datagrams in the order in which they arrived there;
// the endpoint must deliver exactly what the receive rules make of that order: a message
// only when its packets came whole and in order, never a message that mixes the bytes of two,
// never a byte out of place (and, under AddressSanitizer, never a write beyond a buffer).

#include <socketlib/udp/UdpSocket2.h>

#include "FaultSupport.h"
#include "support/NamespaceBridge.h"
#include "support/Netns.h"
#include "support/MulticastEndpoints.h"
#include "support/MulticastPeer.h"
#include "support/Ports.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace {

using fault_test::Bytes;
using fault_test::Pattern;
using fault_test::PollUntil;
using testing_support::Ip;
using testing_support::Message;
using testing_support::PlainPeer;
using testing_support::TestGroup;

constexpr int kHosts = 3;
constexpr WORD kSentinelType = 0xFFFF;  // never dropped, duplicated or delayed

using testing_support::Shell;

std::string ShellOutput(const std::string& command)
{
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    return out;
}

// Three namespaces on one bridge, with jumbo frames so that no packet is fragmented (a rule
// sees every datagram whole). Host 0 sends; the bridge ports towards hosts 1 and 2 degrade
// the traffic of one UDP port.
class FaultyBridge : public testing_support::NamespaceBridge {
public:
    FaultyBridge() : NamespaceBridge({"slf", "10.79.0", kHosts, 9000}) {}

    // Datagrams to `port` from host 0: dropPct of them dropped as they enter the bridge,
    // dupPct copied straight to each receiving host's port besides the bridged original,
    // and delayPct of the bridged ones sent through a slow class on the receiving ports.
    bool Degrade(WORD port, int dropPct, int dupPct, int delayPct)
    {
        const std::string match = "udp dport " + std::to_string(port) + " @th,80,16 != 0xffff";
        bool ok = Shell("nft add table netdev " + Tag()) &&
                  Shell("nft add chain netdev " + Tag() +
                        " in '{ type filter hook ingress device " + Port(0) + " priority 0; }'") &&
                  Shell("nft add rule netdev " + Tag() + " in " + match +
                        " numgen random mod 100 lt " + std::to_string(dropPct) + " drop");
        for (int i = 1; ok && i < kHosts; ++i)
            ok =
                Shell("nft add rule netdev " + Tag() + " in " + match +
                      " numgen random mod 100 lt " + std::to_string(dupPct) + " dup to " + Port(i));
        ok =
            ok && Shell("nft add table bridge " + Tag()) &&
            Shell("nft add chain bridge " + Tag() +
                  " late '{ type filter hook forward priority 0; }'") &&
            Shell("nft add rule bridge " + Tag() + " late " + match + " numgen random mod 100 lt " +
                  std::to_string(delayPct) + " meta priority set 1:20");
        for (int i = 1; ok && i < kHosts; ++i)
            ok = Shell("tc qdisc add dev " + Port(i) + " root handle 1: htb default 10") &&
                 Shell("tc class add dev " + Port(i) + " parent 1: classid 1:10 htb rate 10gbit") &&
                 Shell("tc class add dev " + Port(i) +
                       " parent 1: classid 1:20 htb rate 4mbit burst 2k cburst 2k");
        return ok;
    }

    // No datagram waits any more in a slow class.
    bool Drained() const
    {
        for (int i = 1; i < kHosts; ++i) {
            const std::string classes = ShellOutput("tc -s class show dev " + Port(i));
            if (classes.find("backlog") == std::string::npos)
                return false;
            for (std::size_t at = classes.find("backlog"); at != std::string::npos;
                 at = classes.find("backlog", at + 1))
                if (classes.compare(at, 16, "backlog 0b 0p re") != 0)
                    return false;
        }
        return true;
    }
};

// What a packet multicast receiver delivers for a sequence of datagrams, written from the
// receive rules: a datagram counts only when its length is its header plus dwDataLen (at
// most one packet's data) and its index lies within its count; a single packet is a
// message; a split message is collected from a packet 1 on, each later packet having the
// next index and packet 1's count, data type and sender, each in a 2984-byte slot, and is
// delivered at its last index; any other split packet ends it.
std::vector<Message> ExpectedDeliveries(const std::vector<Bytes>& datagrams)
{
    std::vector<Message> out;
    Bytes slots;
    WORD count = 0, type = 0, next = 0;
    DWORD sender = 0, collected = 0;
    bool open = false;
    for (const Bytes& d : datagrams) {
        if (d.size() < 16)
            continue;
        const BYTE split = d[1];
        const WORD packType = testing_support::GetLE16(d, 2),
                   packCount = testing_support::GetLE16(d, 4),
                   index = testing_support::GetLE16(d, 6);
        const DWORD len = testing_support::GetLE32(d, 8), from = testing_support::GetLE32(d, 12);
        if (len > PACK_MAX_DATA || d.size() != 16 + std::size_t{len})
            continue;
        if (split == 0) {
            out.push_back({packType, Bytes(d.begin() + 16, d.end())});
            continue;
        }
        if (index == 0 || index > packCount)
            continue;
        const bool bNext =
            open && index == next && packCount == count && packType == type && from == sender;
        if (!bNext && index != 1) {
            open = false;
            continue;
        }
        if (!bNext) {
            open = true;
            count = packCount;
            type = packType;
            sender = from;
            next = 1;
            slots.clear();
            collected = 0;
        }
        slots.resize(std::size_t{index - 1u} * PACK_MAX_DATA);
        slots.insert(slots.end(), d.begin() + 16, d.end());
        collected += len;
        ++next;
        if (index == packCount) {
            out.push_back({type, Bytes(slots.begin(), slots.begin() + collected)});
            open = false;
        }
    }
    return out;
}

std::vector<Message> UpToSentinel(std::vector<Message> v)
{
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i].type == kSentinelType) {
            v.resize(i + 1);
            break;
        }
    return v;
}

TEST(MulticastNetworkFault, EveryOutcomeIsWhatTheReceiveRulesMakeOfTheArrivals)
{
    REQUIRE_OWN_NAMESPACE();
    REQUIRE_OR_SKIP(Shell("command -v ip") && Shell("command -v nft") && Shell("command -v tc"),
                    "needs the ip, nft and tc commands");
    FaultyBridge bridge;
    REQUIRE_OR_SKIP(bridge.Ok(), "cannot build namespaces and a bridge (needs root and iproute2)");
    const WORD port = testing_support::UnusedUdpPort();
    REQUIRE_OR_SKIP(bridge.Degrade(port, 5, 6, 15),
                    "cannot install the nftables rules and HTB classes that degrade the traffic");

    testing_support::PacketEndpoint rx[kHosts];
    std::unique_ptr<PlainPeer> seen[kHosts];
    for (int i = 0; i < kHosts; ++i) {
        bridge.RunIn(i, [&] {
            const DWORD local = Ip(bridge.Address(i).c_str());
            seen[i] = std::make_unique<PlainPeer>(TestGroup(), port, true, local);
            ASSERT_TRUE(seen[i]->Ok());
            ASSERT_EQ(rx[i].Init(port, TestGroup(), UDP_RECV_ONLY, local), 1);
            rx[i].LargeReceiveBuffer();
        });
    }
    CUdpSocket2 tx;
    bridge.RunIn(0, [&] {
        ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, Ip(bridge.Address(0).c_str())), 1);
    });

    // Messages of one packet, of exactly one full packet, and of up to six packets.
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<Message> sent;
    for (WORD i = 0; i < 200; ++i) {
        const std::size_t sizes[] = {random() % PACK_MAX_DATA, PACK_MAX_DATA,
                                     PACK_MAX_DATA + 1 + random() % (5 * PACK_MAX_DATA)};
        const Bytes m = Pattern(sizes[random() % 3], i);
        ASSERT_EQ(tx.SendDataEx(static_cast<DWORD>(m.size()), m.data(), i),
                  static_cast<int>(m.size()));
        sent.push_back({i, m});
    }
    // Once nothing waits in the slow classes, the sentinel closes the sequence. Only the
    // system's queue statistics tell, read through tc.
    ASSERT_TRUE(PollUntil([&] { return bridge.Drained(); }, testing_support::kDeadline,
                          std::chrono::milliseconds(10)));
    const Bytes end = Pattern(10, 99);
    ASSERT_EQ(tx.SendDataEx(10, end.data(), kSentinelType), 10);
    sent.push_back({kSentinelType, end});

    for (int h = 0; h < kHosts; ++h) {
        SCOPED_TRACE("host " + std::to_string(h));
        std::vector<Bytes> arrivals;
        for (;;) {
            testing_support::Datagram d;
            ASSERT_TRUE(seen[h]->Receive(d)) << "the sentinel did not arrive";
            arrivals.push_back(d.bytes);
            if (d.bytes.size() >= 4 && testing_support::GetLE16(d.bytes, 2) == kSentinelType)
                break;
        }
        ASSERT_TRUE(rx[h].got.WaitForType(kSentinelType));
        const auto expected = ExpectedDeliveries(arrivals);
        const auto got = UpToSentinel(rx[h].got.Snapshot());
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            ASSERT_TRUE(got[i] == expected[i])
                << "delivery " << i << " (type " << got[i].type << ", " << got[i].bytes.size()
                << " bytes, expected type " << expected[i].type << ", " << expected[i].bytes.size()
                << ")";
        // Each message has a data type of its own: every message delivered is one that was
        // sent, whole.
        for (const Message& m : got)
            EXPECT_TRUE(m == sent[m.type == kSentinelType ? sent.size() - 1 : m.type]) << m.type;
        if (h == 0) {
            // The sender's own host gets its looped-back datagrams, which the bridge never
            // carries: every message, whole.
            EXPECT_EQ(got, sent);
            continue;
        }
        // The bridge did degrade what this host got: datagrams went missing, came twice,
        // and came out of order.
        std::set<std::pair<WORD, WORD>> distinct;
        std::size_t late = 0;
        int lastType = -1;
        for (const Bytes& d : arrivals) {
            const WORD type = testing_support::GetLE16(d, 2);
            distinct.insert({type, testing_support::GetLE16(d, 6)});
            late += static_cast<int>(type) < lastType;
            lastType = std::max(lastType, static_cast<int>(type));
        }
        std::size_t packets = 0;
        for (const auto& m : sent)
            packets += m.bytes.size() < PACK_MAX_DATA
                           ? 1
                           : (m.bytes.size() + PACK_MAX_DATA - 1) / PACK_MAX_DATA;
        std::printf(
            "host %d: %zu of %zu packets arrived, %zu twice or more, %zu late; %zu of %zu "
            "messages delivered, %zu of them whole\n",
            h, distinct.size(), packets, arrivals.size() - distinct.size(), late, got.size(),
            sent.size(),
            static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const Message& g) {
                return g.type < sent.size() && sent[g.type] == g;
            })));
        EXPECT_LT(distinct.size(), packets) << "nothing was dropped";
        EXPECT_GT(arrivals.size(), distinct.size()) << "nothing was duplicated";
        EXPECT_GT(late, 0u) << "nothing was reordered";
        EXPECT_LT(got.size(), sent.size() + arrivals.size());
    }
}

}  // namespace
