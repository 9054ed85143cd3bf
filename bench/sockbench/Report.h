#pragma once

// The Markdown that sockbench writes: one table per workload (medians of the repeats and
// their ratios to the floor), the cost of the wire design against the ceiling, and how
// each target of the figures fares.

#include "ChartData.h"
#include "Multicast.h"
#include "Peers.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sockbench {

std::string FormatCount(double v);  // 1.23 M, 456 k, 789
std::string FormatFixed(double v, int digits);
std::string FormatSize(std::uint32_t bytes);  // 64 B, 64 KiB, 8 MiB
std::string FormatNs(double ns);              // 850 ns, 1.23 us, 4.50 ms
std::string FormatBytes(double bytes);        // 512 B, 96 KiB, 8.1 MiB

// The medians of one peer's repeats.
struct Summary {
    std::string peer;
    std::uint64_t count = 0;  // messages a run
    double msgs = 0, mb = 0, tx = 0, rx = 0, proc = 0;
    double p50 = 0, p99 = 0, p999 = 0, maxNs = 0;
    std::uint64_t stalls = 0;  // over all repeats
    double deliveredShare = 0, wholeShare = 0, offeredMbps = 0;
    double rxPerOffered = 0;    // receiving thread's processor time per message offered
    double peakRss = 0;         // role 0's process: bytes above its size at the start of a run
    double otherPeakRss = 0;    // the largest of the other roles' processes (0: one process)
    std::uint64_t partial = 0;  // over all repeats
    double perClient = 0, slowestClient = 0;  // deliveries/s to each healthy viewer, the slowest
    double txBusy = 0;  // the sending thread's processor time over the timed phase's length
    double peakGrowth = 0, queueDropped = 0;  // the listener's, over the timed phase
    double accepts = 0;                       // accepts a second in the burst
    double acceptCpu = 0;                     // the listener thread's processor time per accept
    double txUser = 0;                        // of tx, the part in user space
    std::uint64_t listenOverflows = 0;        // over all repeats
    double heapPerConn = 0, rssPerConn = 0;   // listener's memory per idle connection
    int runs = 0;
    std::vector<double> runMsgs;       // messages/s of each repeat, in order
    std::vector<double> runPerClient;  // perClient of each repeat, in order
};
Summary Summarise(const std::string& peer, const std::vector<RunResult>& runs);

struct Target {
    std::string workload, target, measured;
    bool met;
};

class OneWayTable {
public:
    void Add(std::uint32_t size, std::uint64_t count, const std::vector<Peer<OneWay>>& peers,
             const std::vector<std::vector<RunResult>>& results);
    struct Group {
        std::uint32_t size;
        std::uint64_t count;
        std::vector<Summary> rows;  // the floor first
    };
    std::vector<Group> groups;
};

class PingPongTable {
public:
    void Add(std::uint32_t size, std::uint64_t count, const std::vector<Peer<PingPong>>& peers,
             const std::vector<std::vector<RunResult>>& results);
    struct Group {
        std::uint32_t size;
        std::uint64_t count;
        std::vector<Summary> rows;
    };
    std::vector<Group> groups;
};

class FanOutTable {
public:
    void Add(std::uint32_t size, int clients, const std::vector<Peer<FanOut>>& peers,
             const std::vector<std::vector<RunResult>>& results);
    struct Group {
        std::uint32_t size;
        int clients;
        std::vector<Summary> rows;
    };
    std::vector<Group> groups;
};

class PacketTable {
public:
    void Add(std::uint32_t size, bool paced, const std::vector<Peer<PacketRun>>& peers,
             const std::vector<std::vector<RunResult>>& results);
    struct Group {
        std::uint32_t size;
        bool paced;
        std::vector<Summary> rows;
    };
    std::vector<Group> groups;
};

class McastTable {
public:
    void Add(McastKind kind, double mbps, const std::vector<RunResult>& raw,
             const std::vector<RunResult>& lib);
    struct Group {
        McastKind kind;
        double mbps;
        std::uint64_t offered;
        std::vector<Summary> rows;  // raw, then the library
    };
    std::vector<Group> groups;
};

// A workload's groups, each keyed by the parameters of its runs, with a row for each peer.
template <class Key>
class KeyedTable {
public:
    template <class Params>
    void Add(const Key& key, const std::vector<Peer<Params>>& peers,
             const std::vector<std::vector<RunResult>>& results)
    {
        Group g{key, {}};
        for (std::size_t i = 0; i < peers.size(); ++i)
            g.rows.push_back(Summarise(peers[i].name, results[i]));
        groups.push_back(std::move(g));
    }
    struct Group {
        Key key;
        std::vector<Summary> rows;
    };
    std::vector<Group> groups;
};

using ViewerTable = KeyedTable<SlowViewers>;  // W6
using ScaleTable = KeyedTable<int>;           // W7, keyed by the number of connections

class Report {
public:
    Report(bool quick, int repeats) : m_quick(quick), m_repeats(repeats) {}
    void AddW1(const OneWayTable& t);
    void AddW2(const PingPongTable& t);
    void AddW3(const FanOutTable& t);
    void AddW4(const PacketTable& t);
    void AddW5(const McastTable& t);
    void AddW6(const ViewerTable& t);
    void AddW7(const ScaleTable& t);
    void AddNote(const std::string& workload, const std::string& note);

    // The sections and targets in a form that Merge takes back (for the namespaced child).
    std::string Sections() const;
    void Merge(const std::string& sections);
    // Everything, as one Markdown text.
    std::string Document() const;
    // The charts' tables, by file name (w1-throughput.tsv, ...).
    const std::map<std::string, ChartData>& Charts() const { return m_charts; }

private:
    bool m_quick;
    int m_repeats;
    std::string m_sections;
    std::vector<Target> m_targets;
    std::string m_designCost;
    std::map<std::string, ChartData> m_charts;
};

}  // namespace sockbench
