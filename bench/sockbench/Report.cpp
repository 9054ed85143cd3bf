/*
 * Reduces the repeated runs of a socket benchmark to medians and writes them up as Markdown
 * tables, pass/fail targets and chart data. The tables' Add methods condense one peer's repeats
 * into a Summary row through Summarise, and Report's AddW1 to AddW7 then turn those rows into
 * text. Sections are appended in call order, so the order of the AddW calls is the order of the
 * document, and targets gather in a list of their own that Document prints last. In W1 to W5 the
 * first row of a group is the baseline for its ratios, which makes the order of the peers
 * significant. Sections and Merge carry text and verdicts from one Report to another through a
 * plain string.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>

namespace sockbench {

namespace {

// Parts the prose from the verdict lines in what Sections writes. Merge cuts at its first
// occurrence, so no section text or note may contain it.
const char* const kTargetsMark = "<!-- targets -->";

// The format must consume exactly one double. snprintf ends the text inside the buffer, so a
// result longer than 63 characters is cut rather than overrunning it.
std::string Printf(const char* format, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

// Callers divide medians without testing for zero first: 5/0 gives infinity and 0/0 gives NaN, and
// both come out here as "n/a", as do zero and negative ratios.
std::string Ratio(double v) { return std::isfinite(v) && v > 0 ? Printf("%.2f", v) + "x" : "n/a"; }

// Takes a share, not a percentage: 0.985 becomes "98.5%".
std::string Percent(double share) { return Printf("%.1f", 100 * share) + "%"; }

// Works f out for each run and then takes the median, so rates of 90, 100 and 130 give 100. Two
// fields of one Summary may therefore come from different repeats.
double Med(const std::vector<RunResult>& runs, const std::function<double(const RunResult&)>& f)
{
    std::vector<double> v;
    for (const auto& r : runs)
        v.push_back(f(r));
    return Median(v);
}

// Builds a pipe table as one string. Cells are written as given, with no escaping, so they must
// not hold a pipe or a line break.
class Markdown {
public:
    explicit Markdown(std::vector<std::string> header) : m_columns(header.size())
    {
        Row(header);
        // Markdown takes the lines for a table only with this rule row under the header, so it is
        // written at once and body rows can follow directly.
        std::vector<std::string> rule(m_columns, "---");
        Row(rule);
    }
    // The number of cells is not compared with the header's; the caller has to pass one cell per
    // column.
    void Row(const std::vector<std::string>& cells)
    {
        m_text += "|";
        for (const auto& c : cells)
            m_text += " " + c + " |";
        m_text += "\n";
    }
    const std::string& Text() const { return m_text; }

private:
    // Fixed by the header and used for the rule row alone.
    std::size_t m_columns;
    std::string m_text;
};

// Returns a pointer into rows, valid only while that vector lives and is not changed. A null
// result means the peer did not take part, and callers use it to leave out the targets that need
// that peer.
const Summary* Find(const std::vector<Summary>& rows, const std::string& peer)
{
    for (const auto& s : rows)
        if (s.peer == peer)
            return &s;
    return nullptr;
}

// Adds two medians, which is not the median of the sums: the tx and rx figures may stem from
// different repeats.
double Cpu(const Summary& s) { return s.tx + s.rx; }

// The whole messages a second that each healthy viewer got (W6).
double PerClient(const RunResult& r)
{
    // 12,000 messages to 6 healthy viewers in 4 s give 500. The casts keep the division from
    // truncating, and a run with no healthy viewer or no measured time counts as 0.
    return r.healthy && r.seconds > 0 ? double(r.messages) / double(r.healthy) / r.seconds : 0;
}

// The ratios of two peers' (or cases') repeats taken pairwise, each repeat of one against
// the same repeat of the other; none when the counts differ.
std::vector<double> PairedRatios(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> ratios;
    if (a.size() != b.size())
        return ratios;
    // Where b's rate is 0 the ratio is recorded as 0, not infinity, so the list keeps one entry
    // per repeat: {90, 100} against {100, 0} gives {0.9, 0}.
    for (std::size_t i = 0; i < a.size(); ++i)
        ratios.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return ratios;
}

// A single ratio has no spread, so fewer than two give an empty string. The leading space lets
// callers append the result straight to a figure.
std::string RangeOf(const std::vector<double>& ratios)
{
    if (ratios.size() < 2)
        return "";
    // Dereferencing both iterators below needs a non-empty list, which the size test above
    // ensures.
    const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
    return " (repeats " + Printf("%.2f", *lo) + "-" + Printf("%.2f", *hi) + ")";
}

// The ratio of the medians, then the range and the median of the ratios of the repeats taken
// pairwise (each repeat run within a second or so of the other's). Where the machine's speed
// changes between repeats for every peer alike (bench/NOTES.md), the paired median depends
// less on how many of each peer's repeats fell in the fast spells.
std::string RatioWithRange(const Summary& a, const Summary& b)
{
    const std::vector<double> paired = PairedRatios(a.runMsgs, b.runMsgs);
    std::string range = RangeOf(paired);
    // The insertion point is just before the closing parenthesis, giving for example " (repeats
    // 0.90-1.10, paired median 1.00)". The emptiness test also keeps size() - 1 from wrapping
    // round.
    if (!range.empty())
        range.insert(range.size() - 1, ", paired median " + Printf("%.2f", Median(paired)));
    // The leading figure is the ratio of the medians, and the targets that print this text are
    // decided on medians too. The paired figures are there for the reader and do not enter those
    // verdicts.
    return Ratio(a.msgs / b.msgs) + range;
}

}  // namespace

std::string FormatCount(double v)
{
    if (v >= 1e6)
        return Printf("%.2f M", v / 1e6);
    if (v >= 1e4)
        return Printf("%.1f k", v / 1e3);
    if (v < 10)
        return Printf("%.2f", v);
    return Printf("%.0f", v);
}

// Builds the format at run time because the precision varies: "%%" yields a literal percent sign,
// so 3 digits give "%.3f". Sixteen bytes are enough for any int.
std::string FormatFixed(double v, int digits)
{
    char format[16];
    std::snprintf(format, sizeof format, "%%.%df", digits);
    return Printf(format, v);
}

// Meant for exact sizes: a larger unit is used only when it divides the size evenly, so 65536 is
// "64 KiB" but 1536 stays "1536 B". Nothing is rounded, and two different sizes cannot share a
// label in the tables and target names.
std::string FormatSize(std::uint32_t bytes)
{
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

// For measured amounts, and unlike FormatSize it rounds: 1,600 prints as "2 KiB". A negative
// amount, which AddW6 can pass as a difference of growths, misses both thresholds and is printed
// in plain bytes.
std::string FormatBytes(double bytes)
{
    if (bytes >= 1024 * 1024)
        return Printf("%.1f MiB", bytes / (1024 * 1024));
    if (bytes >= 1024)
        return Printf("%.0f KiB", bytes / 1024);
    return Printf("%.0f B", bytes);
}

// The sign is taken off first so that the unit is chosen by magnitude: -2500 gives "-2.50 us".
// AddW2 relies on this when it prints a p50 below the floor's.
std::string FormatNs(double ns)
{
    if (ns < 0)
        return "-" + FormatNs(-ns);
    if (ns < 1000)
        return Printf("%.0f ns", ns);
    if (ns < 1e6)
        return Printf("%.2f us", ns / 1e3);
    return Printf("%.2f ms", ns / 1e6);
}

// Rates, costs and percentiles become medians over the repeats, while worst cases and fault counts
// are kept over all of them. The lambdas return 0 where their divisor is 0, since workloads fill
// in different fields of RunResult.
Summary Summarise(const std::string& peer, const std::vector<RunResult>& runs)
{
    Summary s;
    s.peer = peer;
    s.runs = int(runs.size());
    // Taken from the first repeat, not a median; AddW1 and AddW2 show it as the number of messages
    // or round trips a run.
    s.count = runs.empty() ? 0 : runs.front().messages;
    s.msgs = Med(runs, [](const RunResult& r) { return r.MsgsPerSec(); });
    s.mb = Med(runs, [](const RunResult& r) { return r.MBPerSec(); });
    s.tx = Med(runs, [](const RunResult& r) { return r.TxCpuPerMsg(); });
    s.rx = Med(runs, [](const RunResult& r) { return r.RxCpuPerMsg(); });
    s.proc = Med(runs, [](const RunResult& r) { return r.ProcCpuPerMsg(); });
    s.peakRss = Med(runs, [](const RunResult& r) { return double(r.peakRssBytes); });
    s.otherPeakRss = Med(runs, [](const RunResult& r) { return double(r.otherPeakRssBytes); });
    s.p50 = Med(runs, [](const RunResult& r) { return r.p50; });
    s.p99 = Med(runs, [](const RunResult& r) { return r.p99; });
    s.p999 = Med(runs, [](const RunResult& r) { return r.p999; });
    // Counts messages that arrived incomplete as delivered, while wholeShare below does not. With
    // 1000 offered, 900 whole and 50 partial the two are 0.95 and 0.90.
    s.deliveredShare = Med(runs, [](const RunResult& r) {
        return r.offered ? double(r.messages + r.partial) / double(r.offered) : 0;
    });
    s.wholeShare = Med(runs, [](const RunResult& r) {
        return r.offered ? double(r.messages) / double(r.offered) : 0;
    });
    s.rxPerOffered =
        Med(runs, [](const RunResult& r) { return r.offered ? r.rxCpuNs / double(r.offered) : 0; });
    // Bytes to megabits a second: 12,500,000 bytes in 1 s give 100.
    s.offeredMbps = Med(runs, [](const RunResult& r) {
        return r.offeredSeconds > 0 ? double(r.offeredBytes) * 8 / r.offeredSeconds / 1e6 : 0;
    });
    // The time is in nanoseconds, hence the 1e9: 1000 connections accepted in 50,000,000 ns make
    // 20,000 a second.
    s.accepts = Med(runs, [](const RunResult& r) {
        return r.acceptNs ? double(r.connections) * 1e9 / double(r.acceptNs) : 0;
    });
    s.perClient = Med(runs, PerClient);
    // Processor time over wall time, both in nanoseconds: 0.6 s of work in a 2 s run gives 0.3,
    // which Percent shows as 30.0%.
    s.txBusy = Med(
        runs, [](const RunResult& r) { return r.seconds > 0 ? r.txCpuNs / (r.seconds * 1e9) : 0; });
    s.slowestClient = Med(runs, [](const RunResult& r) {
        return r.seconds > 0 ? double(r.minClientMessages) / r.seconds : 0;
    });
    s.peakGrowth = Med(runs, [](const RunResult& r) { return double(r.peakGrowthBytes); });
    s.queueDropped = Med(runs, [](const RunResult& r) { return double(r.queueDropped); });
    s.acceptCpu = Med(runs, [](const RunResult& r) {
        return r.connections ? double(r.acceptCpuNs) / double(r.connections) : 0;
    });
    s.txUser = Med(
        runs, [](const RunResult& r) { return r.messages ? r.txUserNs / double(r.messages) : 0; });
    s.heapPerConn = Med(runs, [](const RunResult& r) {
        return r.connections ? double(r.idleHeapBytes) / double(r.connections) : 0;
    });
    s.rssPerConn = Med(runs, [](const RunResult& r) {
        return r.connections ? double(r.idleRssBytes) / double(r.connections) : 0;
    });
    // The two rate lists must stay in run order, because PairedRatios matches repeats by index.
    // Maxima and sums are used for the rest so that trouble in a single repeat still shows, where
    // a median would hide it.
    for (const auto& r : runs) {
        s.runMsgs.push_back(r.MsgsPerSec());
        s.runPerClient.push_back(PerClient(r));
        s.maxNs = std::max(s.maxNs, r.maxNs);
        s.stalls += r.stalls;
        s.partial += r.partial;
        s.listenOverflows += r.listenOverflows;
    }
    return s;
}

// results[i] holds the repeats of peers[i], so results needs at least as many entries as peers.
// The rows keep the order of the peers, and AddW1 takes the first as its floor.
void OneWayTable::Add(std::uint32_t size, std::uint64_t count,
                      const std::vector<Peer<OneWay>>& peers,
                      const std::vector<std::vector<RunResult>>& results)
{
    Group g{size, count, {}};
    for (std::size_t i = 0; i < peers.size(); ++i)
        g.rows.push_back(Summarise(peers[i].name, results[i]));
    groups.push_back(g);
}

// The first peer becomes the baseline of AddW2, which reads the front row unconditionally; a group
// therefore needs at least one peer.
void PingPongTable::Add(std::uint32_t size, std::uint64_t count,
                        const std::vector<Peer<PingPong>>& peers,
                        const std::vector<std::vector<RunResult>>& results)
{
    Group g{size, count, {}};
    for (std::size_t i = 0; i < peers.size(); ++i)
        g.rows.push_back(Summarise(peers[i].name, results[i]));
    groups.push_back(g);
}

// Groups are told apart by size and number of clients, and both go into the target's name in
// AddW3. The first peer is the raw baseline there.
void FanOutTable::Add(std::uint32_t size, int clients, const std::vector<Peer<FanOut>>& peers,
                      const std::vector<std::vector<RunResult>>& results)
{
    Group g{size, clients, {}};
    for (std::size_t i = 0; i < peers.size(); ++i)
        g.rows.push_back(Summarise(peers[i].name, results[i]));
    groups.push_back(g);
}

// The paced flag is stored with the group because it decides in AddW4 whether the library is
// judged against the pacing bound or against the first peer.
void PacketTable::Add(std::uint32_t size, bool paced, const std::vector<Peer<PacketRun>>& peers,
                      const std::vector<std::vector<RunResult>>& results)
{
    Group g{size, paced, {}};
    for (std::size_t i = 0; i < peers.size(); ++i)
        g.rows.push_back(Summarise(peers[i].name, results[i]));
    groups.push_back(g);
}

// The row order is fixed here, raw loop first and library second, and AddW5 reads them as front
// and back. The number offered comes from the first raw run, or is 0 without one, and is shown
// beside both receivers.
void McastTable::Add(McastKind kind, double mbps, const std::vector<RunResult>& raw,
                     const std::vector<RunResult>& lib)
{
    Group g{kind, mbps, raw.empty() ? 0 : raw.front().offered, {}};
    g.rows.push_back(Summarise("raw-recvfrom", raw));
    g.rows.push_back(Summarise("socketlib", lib));
    groups.push_back(g);
}

// Works through the groups once and fills two tables together: the main one goes into this
// section, the cost table into m_designCost. Chart values and targets are recorded on the way.
void Report::AddW1(const OneWayTable& t)
{
    std::ostringstream out;
    out << "## W1: one-way framed TCP throughput\n\n"
        << "`CTcpSocket` client to a connection accepted by `CListenSocket`. raw-2send is the floor, "
           "raw-writev the loopback ceiling. x floor: messages/s against raw-2send. CPU: processor time "
           "per message of the sending thread (tx) and the receiving thread (rx); all: both "
           "processes, which includes the I/O threads of ZeroMQ and nng. CPU x floor compares tx + rx. "
           "Peak RSS: each end's process's peak resident memory during the run (warm-up included) "
           "above its size when the run began (with --in-process, both ends' one process, as rx).\n\n";
    Markdown md({"size", "messages a run", "peer", "msg/s", "MB/s", "x floor", "tx CPU/msg",
                 "rx CPU/msg", "all CPU/msg", "CPU x floor", "rx peak RSS", "tx peak RSS"});
    Markdown cost({"size", "ceiling (raw-writev) msg/s", "floor (raw-2send) msg/s",
                   "the design's cost: floor / ceiling", "ours: socketlib / floor",
                   "socketlib / ceiling"});
    for (const auto& g : t.groups) {
        // The floor is found by position and the other peers by name, so raw-2send has to be the
        // first peer added. An empty group is not allowed here.
        const Summary& floor = g.rows.front();
        // Zero-byte messages are left out of the chart; the table below still lists them.
        for (const auto& s : g.rows)
            if (g.size > 0)
                m_charts["w1-throughput.tsv"].Set(std::to_string(g.size), s.peer, s.mb);
        for (const auto& s : g.rows)
            md.Row({FormatSize(g.size), FormatCount(double(s.count)), s.peer, FormatCount(s.msgs),
                    FormatFixed(s.mb, 1), Ratio(s.msgs / floor.msgs), FormatNs(s.tx),
                    FormatNs(s.rx), FormatNs(s.proc), Ratio(Cpu(s) / Cpu(floor)),
                    FormatBytes(s.peakRss), FormatBytes(s.otherPeakRss)});
        const Summary* lib = Find(g.rows, "socketlib");
        const Summary* ceiling = Find(g.rows, "raw-writev");
        const Summary* zmq = Find(g.rows, "zeromq");
        // The group's rows are already in the main table by now; without the library there is
        // nothing to judge, so it gets no targets and no cost row.
        if (!lib)
            continue;
        const std::string size = FormatSize(g.size);
        // The verdict uses unrounded medians, so it can differ from what the printed ratio
        // suggests: 899,000 against a floor of 1,000,000 prints 0.90x but misses the 900,000
        // needed.
        m_targets.push_back({"W1 " + size, "msg/s >= 0.9x raw-2send", RatioWithRange(*lib, floor),
                             lib->msgs >= 0.9 * floor.msgs});
        // Lower is better here, so the comparison is turned round. With a floor of 400 + 600 ns, a
        // library total of 1150 ns prints 1.15x and meets the target.
        m_targets.push_back({"W1 " + size, "CPU/msg (tx + rx) <= 1.2x raw-2send",
                             Ratio(Cpu(*lib) / Cpu(floor)), Cpu(*lib) <= 1.2 * Cpu(floor)});
        if (g.size >= 65536 && zmq)
            m_targets.push_back(
                {"W1 " + size, "throughput >= ZeroMQ's",
                 FormatFixed(lib->mb, 0) + " vs " + FormatFixed(zmq->mb, 0) + " MB/s",
                 lib->mb >= zmq->mb});
        // The queued mode meets ZeroMQ on small messages, the blocking mode above on large ones. A
        // size between the limits, such as 4096, gets neither target.
        const Summary* queued = Find(g.rows, "socketlib-queued");
        if (queued && zmq && g.size <= 1024)
            m_targets.push_back({"W1 " + size, "queued msg/s >= 1.0x ZeroMQ's",
                                 RatioWithRange(*queued, *zmq), queued->msgs >= zmq->msgs});
        // Parity with the ceiling is asked at exactly these two sizes. Others below 64 KiB appear
        // in the tables without a ceiling target, and from 64 KiB the looser 0.9x below applies.
        if ((g.size == 64 || g.size == 1024) && ceiling) {
            m_targets.push_back({"W1 " + size, "msg/s >= 1.0x raw-writev",
                                 RatioWithRange(*lib, *ceiling), lib->msgs >= ceiling->msgs});
            m_targets.push_back({"W1 " + size, "CPU/msg (tx + rx) <= 1.0x raw-writev",
                                 Ratio(Cpu(*lib) / Cpu(*ceiling)), Cpu(*lib) <= Cpu(*ceiling)});
        }
        if (g.size >= 65536 && ceiling)
            m_targets.push_back({"W1 " + size, "throughput >= 0.9x raw-writev's",
                                 RatioWithRange(*lib, *ceiling), lib->mb >= 0.9 * ceiling->mb});
        // The first two ratios multiply to the third, splitting the whole cost between design and
        // library: 0.50x for floor / ceiling and 0.96x for socketlib / floor give 0.48x for
        // socketlib / ceiling.
        if (ceiling)
            cost.Row({size, FormatCount(ceiling->msgs), FormatCount(floor.msgs),
                      Ratio(floor.msgs / ceiling->msgs), Ratio(lib->msgs / floor.msgs),
                      Ratio(lib->msgs / ceiling->msgs)});
    }
    out << md.Text() << "\n";
    m_sections += out.str();
    // Kept apart from m_sections so that Document can place it after the workloads' sections. It
    // is assigned, so a second call replaces it, whereas the section text is appended.
    m_designCost =
        "## What the wire design costs against the ceiling (W1)\n\n"
        "The floor does what the design spells out (two sends a frame, 4096-byte reads per "
        "readiness, the read the design gives for frames that fit its 8192-byte buffer); the "
        "ceiling sends each frame in one gather call and reads 64 KiB at a time. Up to 1 KiB, "
        "floor / ceiling is the design's cost and socketlib / floor is ours. From 64 KiB the "
        "design leaves the read open and socketlib reads each frame at its own pace, so there "
        "socketlib / ceiling is the whole cost.\n\n" +
        cost.Text() + "\n";
}

// Latencies are held in nanoseconds throughout and are converted only for the chart. The
// differences and ratios compare a peer with the first row of the same size.
void Report::AddW2(const PingPongTable& t)
{
    std::ostringstream out;
    out << "## W2: framed round-trip latency\n\n"
        << "Closed loop: the client sends, the server sends the message back, the client times the round "
           "trip and sends the next. ZeroMQ uses REQ/REP, nng pair0. Percentiles from a histogram kept in "
           "the process (buckets under 1.6% wide); medians of the repeats; max and >20 ms over all "
           "repeats. MB/s counts both directions; CPU is per round trip.\n\n";
    Markdown md({"size", "round trips a run", "peer", "round trips/s", "MB/s", "p50", "p99",
                 "p99.9", "max", ">20 ms", "p50 - floor", "p99 x floor", "client CPU", "server CPU",
                 "all CPU"});
    for (const auto& g : t.groups) {
        const Summary& floor = g.rows.front();
        for (const auto& s : g.rows) {
            // The label contains spaces, as in socketlib 1 KiB, so it carries its own quotes. The
            // values beside it are divided by 1e3 to chart microseconds.
            const std::string row = "\"" + s.peer + " " + FormatSize(g.size) + "\"";
            m_charts["w2-latency.tsv"].Set(row, "p50", s.p50 / 1e3);
            m_charts["w2-latency.tsv"].Set(row, "p99", s.p99 / 1e3);
            m_charts["w2-latency.tsv"].Set(row, "p99.9", s.p999 / 1e3);
        }
        for (const auto& s : g.rows)
            md.Row({FormatSize(g.size), FormatCount(double(s.count)), s.peer, FormatCount(s.msgs),
                    FormatFixed(s.mb, 1), FormatNs(s.p50), FormatNs(s.p99), FormatNs(s.p999),
                    FormatNs(s.maxNs), std::to_string(s.stalls), FormatNs(s.p50 - floor.p50),
                    Ratio(s.p99 / floor.p99), FormatNs(s.tx), FormatNs(s.rx), FormatNs(s.proc)});
        const Summary* lib = Find(g.rows, "socketlib");
        if (!lib)
            continue;
        const std::string w = "W2 " + FormatSize(g.size);
        // An absolute allowance of 2000 ns, not a ratio. A floor of 14,000 ns and a library p50 of
        // 15,500 ns print "1.50 us" and pass; a library faster than the floor gives a negative
        // difference and passes too.
        m_targets.push_back({w, "p50 within 2 us of raw-2send", FormatNs(lib->p50 - floor.p50),
                             lib->p50 - floor.p50 <= 2000});
        m_targets.push_back(
            {w, "p99 <= 1.5x raw-2send", Ratio(lib->p99 / floor.p99), lib->p99 <= 1.5 * floor.p99});
        // The ceiling's p99 is used as a yardstick from 64 KiB up; smaller sizes are held to the
        // floor alone.
        if (const Summary* ceiling = Find(g.rows, "raw-writev"); ceiling && g.size >= 65536)
            m_targets.push_back({w, "p99 <= 1.5x raw-writev", Ratio(lib->p99 / ceiling->p99),
                                 lib->p99 <= 1.5 * ceiling->p99});
        // The comparison is strict: a p50 equal to the other library's does not count as below it.
        // A library that was not run is skipped.
        for (const char* other : {"zeromq", "nng"})
            if (const Summary* o = Find(g.rows, other))
                m_targets.push_back({w, std::string("p50 below ") + other + "'s p50",
                                     FormatNs(lib->p50) + " vs " + FormatNs(o->p50) +
                                         " (socketlib p99 " + FormatNs(lib->p99) + ")",
                                     lib->p50 < o->p50});
        // Compares the library with itself, so it shows the price of the queue and not of the
        // design: 23 us queued against 20 us blocking is 1.15x and passes.
        if (const Summary* queued = Find(g.rows, "socketlib-queued"))
            m_targets.push_back({w, "queued p50 <= 1.2x the blocking mode's",
                                 FormatNs(queued->p50) + " vs " + FormatNs(lib->p50) + " (" +
                                     Ratio(queued->p50 / lib->p50) + ")",
                                 queued->p50 <= 1.2 * lib->p50});
        // Summarise adds stalls up over the repeats, so a single slow round trip in any of them
        // fails this target however good the medians are. The 20 ms limit is applied where stalls
        // are counted, not here.
        m_targets.push_back(
            {w, "no Nagle/delayed-ACK stall (no round trip over 20 ms)",
             std::to_string(lib->stalls) + " over 20 ms, max " + FormatNs(lib->maxNs),
             lib->stalls == 0});
    }
    out << md.Text() << "\n";
    m_sections += out.str();
}

// The rates in the rows count deliveries, so groups with different numbers of clients can be set
// side by side.
void Report::AddW3(const FanOutTable& t)
{
    std::ostringstream out;
    out << "## W3: fan-out\n\n"
        << "`CListenSocket::SendDataAllClient` to every accepted connection in turn, against raw two-send "
           "frames to the same number of connections; one thread receives all of them (socketlib: "
           "`CTcpSocket` clients on one loop; raw: one epoll set, 4096 bytes per ready connection per "
           "wake-up). Rates count deliveries (messages x clients); CPU is per delivery.\n\n";
    Markdown md({"size", "clients", "peer", "deliveries/s", "MB/s", "x floor", "tx CPU", "rx CPU",
                 "CPU x floor"});
    for (const auto& g : t.groups) {
        const Summary& floor = g.rows.front();
        for (const auto& s : g.rows)
            md.Row({FormatSize(g.size), std::to_string(g.clients), s.peer, FormatCount(s.msgs),
                    FormatFixed(s.mb, 1), Ratio(s.msgs / floor.msgs), FormatNs(s.tx),
                    FormatNs(s.rx), Ratio(Cpu(s) / Cpu(floor))});
        // This target needs the library's row alone; the one after it needs the queued row as well
        // and compares the library's two modes with each other, not with the raw sender.
        if (const Summary* lib = Find(g.rows, "socketlib"))
            m_targets.push_back({"W3 " + FormatSize(g.size) + " x " + std::to_string(g.clients),
                                 ">= 0.85x raw", RatioWithRange(*lib, floor),
                                 lib->msgs >= 0.85 * floor.msgs});
        const Summary* lib = Find(g.rows, "socketlib");
        if (const Summary* queued = Find(g.rows, "socketlib-queued"); queued && lib)
            m_targets.push_back({"W3 " + FormatSize(g.size) + " x " + std::to_string(g.clients),
                                 "queued >= 1.0x the blocking mode", RatioWithRange(*queued, *lib),
                                 queued->msgs >= lib->msgs});
    }
    out << md.Text() << "\n";
    m_sections += out.str();
}

void Report::AddW4(const PacketTable& t)
{
    // Comes to 596,800 bytes a second. Since s.mb is in units of a million bytes, it is multiplied
    // by 1e6 below before being compared with this.
    constexpr double kBound = 2984.0 / 0.005;  // bytes per second: one full packet per 5 ms
    std::ostringstream out;
    out << "## W4: packet TCP\n\n"
        << "`CTcpSocket2::SendDataEx` to a connection accepted by `CListenSocket2`. Messages under 2984 "
           "bytes travel as one packet and are not paced; raw-gather sends each packet in one gather "
           "call and reads at most 3000 bytes per readiness. 1 MiB messages are cut into 352 packets "
           "with a 5 ms pause after each of the 351 full ones; the pacing bound is 2984 bytes per 5 ms "
           "(" +
               FormatFixed(kBound / 1e3, 1) + " kB/s), and raw-paced sleeps the same 5 ms.\n\n";
    Markdown md({"size", "peer", "msg/s", "MB/s", "x floor", "x pacing bound", "tx CPU/msg",
                 "rx CPU/msg", "CPU x floor"});
    for (const auto& g : t.groups) {
        const Summary& floor = g.rows.front();
        // The share of the pacing bound means something only where pauses set the speed, so
        // unpaced groups show a dash.
        for (const auto& s : g.rows)
            md.Row({FormatSize(g.size), s.peer, FormatCount(s.msgs), FormatFixed(s.mb, 3),
                    Ratio(s.msgs / floor.msgs), g.paced ? Percent(s.mb * 1e6 / kBound) : "-",
                    FormatNs(s.tx), FormatNs(s.rx), Ratio(Cpu(s) / Cpu(floor))});
        const Summary* lib = Find(g.rows, "socketlib");
        if (!lib)
            continue;
        const std::string w = "W4 " + FormatSize(g.size);
        // The pauses limit a paced run, so it is held to the theoretical rate: 0.590 MB/s is
        // 590,000 / 596,800, or 98.9%, above the 584,864 needed. An unpaced run is held to 0.9x
        // the raw sender instead.
        if (g.paced)
            m_targets.push_back({w, ">= 98% of the pacing bound", Percent(lib->mb * 1e6 / kBound),
                                 lib->mb * 1e6 >= 0.98 * kBound});
        else
            m_targets.push_back({w, "msg/s >= 0.9x raw", RatioWithRange(*lib, floor),
                                 lib->msgs >= 0.9 * floor.msgs});
    }
    out << md.Text() << "\n";
    m_sections += out.str();
}

// Writes one table for each run of consecutive groups of the same kind, so groups of one kind must
// be added together or their heading appears twice.
void Report::AddW5(const McastTable& t)
{
    std::ostringstream out;
    out << "## W5: multicast receiving (in a network namespace of its own)\n\n"
        << "One paced plain-socket sender offers datagrams to a group on loopback; the receiver is the "
           "library's endpoint or a raw blocking recvfrom loop that makes the same checks, with the same "
           "socket receive buffer. sent: the rate the sender reached. delivered: messages handed over "
           "whole, against those offered (1 MiB: messages reassembled with every packet). short/garbled: "
           "1 MiB messages delivered short, frames whose header met the wrong body, over all repeats. "
           "x floor: delivered messages/s against the raw loop. The receiving thread's processor time "
           "is counted per message offered, so that a run that loses more is not charged more per "
           "message kept.\n\n";
    // The starting value has no effect: first forces a new table for the first group whatever its
    // kind.
    McastKind current = McastKind::Packet3000;
    bool first = true;
    std::unique_ptr<Markdown> md;
    // Writes out the finished table. It has to run before the next heading is written and once
    // more after the loop, or the last table would be missing; before the first table it does
    // nothing.
    auto flush = [&] {
        if (md)
            out << md->Text() << "\n";
    };
    for (const auto& g : t.groups) {
        if (first || g.kind != current) {
            flush();
            out << "### " << KindName(g.kind) << "\n\n";
            md.reset(
                new Markdown({"offered", "peer", "sent Mbit/s", "delivered msg/s", "MB/s",
                              "delivered", "short/garbled", "x floor", "rx CPU per offered msg"}));
            current = g.kind;
            first = false;
        }
        // A rate of 0 marks a sender that was not paced.
        const std::string offered = g.mbps > 0 ? FormatFixed(g.mbps, 0) + " Mbit/s" : "unpaced";
        const Summary& floor = g.rows.front();
        for (const auto& s : g.rows)
            md->Row({offered + " (" + std::to_string(g.offered) + " msgs)", s.peer,
                     FormatFixed(s.offeredMbps, 0), FormatCount(s.msgs), FormatFixed(s.mb, 1),
                     Percent(s.wholeShare), std::to_string(s.partial), Ratio(s.msgs / floor.msgs),
                     FormatNs(s.rxPerOffered)});
        // McastTable::Add puts the library's row last and the raw loop's first.
        const Summary& lib = g.rows.back();
        const char* receiver = g.kind == McastKind::Frame3000    ? "CUdpSocket frames"
                               : g.kind == McastKind::Packet1MiB ? "CUdpSocket2 1 MiB"
                                                                 : "CUdpSocket2 3000 B";
        const std::string w = std::string("W5 ") + receiver + " " + offered;
        // Both halves must hold. At 950 against 1000 messages a second the rate passes, but 94.9%
        // delivered whole against the raw loop's 95.0% still fails the target.
        m_targets.push_back({w, ">= 0.9x raw delivered rate, no more loss",
                             RatioWithRange(lib, floor) + ", delivered " + Percent(lib.wholeShare) +
                                 " vs " + Percent(floor.wholeShare),
                             lib.msgs >= 0.9 * floor.msgs && lib.wholeShare >= floor.wholeShare});
    }
    flush();
    m_sections += out.str();
}

// Judges the rows against other groups of the same table, not against a first row: stalled runs
// against the run with no viewer stalled, then many viewers against one.
void Report::AddW6(const ViewerTable& t)
{
    std::ostringstream out;
    // The window length comes from the first group, so the groups of one table should share it; an
    // empty table prints a dash. The repeat counts at the end are worked out from m_repeats: with
    // 5, the text says 3 for the blocking rows and 5 for the queued ones.
    out << "## W6: slow viewers\n\n"
        << "One listener thread fans out 64 KiB messages for a fixed time (" +
               (t.groups.empty() ? std::string("-")
                                 : FormatFixed(t.groups[0].key.millis / 1e3, 1)) +
               " s) to viewers in up to 4 processes of their own; the stalled viewers connect "
               "and never read. blocking: the design's sends, the next message as soon as "
               "`SendDataAllClient` has returned; queued: every viewer's connection with a send queue of "
               "the size shown (`SetClientLimits`), and the next message once half of the viewers "
               "hold less than two messages in their queues. Deliveries per healthy viewer: the whole "
               "messages each reading viewer got in the window, per second (the median over "
               "them, and the slowest). Each repeat runs every stall count of a viewer count side "
               "by side; x no stall: each repeat's rate against that of the same repeat with no "
               "viewer stalled, the median of those ratios. Listener busy: the listener thread's "
               "processor time over the window. Peak RSS growth: how far the listener process's "
               "resident memory rose above its size at the start of the window. Drops: messages "
               "the listener's queues dropped. "
        << "Repeats: " << std::min(m_repeats, 3) << " of the blocking rows, " << m_repeats
        << " of the queued ones.\n\n";
    Markdown md({"listener", "mode", "viewers", "stalled", "deliveries/s per healthy viewer",
                 "x no stall", "slowest healthy viewer", "listener busy", "peak RSS growth",
                 "queue drops"});
    // Looks for the same peer in the group with equal viewers and queue size but no stalls. The
    // result is null when that group or the peer's row in it is absent. A group without stalls
    // finds itself, so its own ratio is 1.00x when its rates are positive.
    auto noStall = [&](const ViewerTable::Group& g, const std::string& peer) -> const Summary* {
        for (const auto& o : t.groups)
            if (o.key.clients == g.key.clients && o.key.queueBytes == g.key.queueBytes &&
                o.key.stalled == 0)
                return Find(o.rows, peer);
        return nullptr;
    };
    for (const auto& g : t.groups)
        for (const auto& s : g.rows) {
            const Summary* base = noStall(g, s.peer);
            // Ratios are taken repeat by repeat before the median, because the stall counts of one
            // repeat run side by side: {90, 50} against {100, 50} gives {0.9, 1.0}.
            const std::vector<double> ratios =
                base ? PairedRatios(s.runPerClient, base->runPerClient) : std::vector<double>{};
            // With no baseline, or with differing numbers of repeats, there are no pairs and the
            // ratio becomes 0, which the table shows as "n/a".
            const double ratio = ratios.empty() ? 0 : Median(ratios);
            // A queue size of 0 stands for the blocking mode, here and in the tests below.
            const std::string mode = g.key.queueBytes ? "queued " + FormatBytes(g.key.queueBytes)
                                                      : std::string("blocking");
            md.Row({s.peer, mode, std::to_string(g.key.clients), std::to_string(g.key.stalled),
                    FormatCount(s.perClient), Ratio(ratio), FormatCount(s.slowestClient),
                    Percent(s.txBusy), FormatBytes(s.peakGrowth), FormatCount(s.queueDropped)});
            m_charts["w6-viewers.tsv"].Set("\"" + s.peer + " x" + std::to_string(g.key.clients) +
                                               " stalled " + std::to_string(g.key.stalled) + "\"",
                                           mode, s.perClient);
            // Blocking rows are shown in the table and the chart but carry no targets.
            if (!g.key.queueBytes || !base)
                continue;
            const std::string w = "W6 " + s.peer + " " + mode + ", " +
                                  std::to_string(g.key.clients) + " viewers, " +
                                  std::to_string(g.key.stalled) + " stalled";
            // A group without stalls is the baseline itself, so there is nothing to hold it to.
            if (g.key.stalled > 0) {
                m_targets.push_back({w, "healthy viewers >= 0.9x the no-stall rate",
                                     Ratio(ratio) + RangeOf(ratios), ratio >= 0.9});
                // Two stalled viewers with 4 MiB queues may add 1.1 x 2 x 4 = 8.8 MiB. The growth
                // of the no-stall run is subtracted before comparing, so memory that the run needs
                // anyway is not charged to the stalls.
                const double bound = 1.1 * double(g.key.stalled) * double(g.key.queueBytes);
                m_targets.push_back({w, "memory grows by at most the stalled queues + 10%",
                                     FormatBytes(s.peakGrowth - base->peakGrowth) +
                                         " over the no-stall run (" + FormatBytes(bound) +
                                         " allowed)",
                                     s.peakGrowth - base->peakGrowth <= bound});
            }
        }
    // A second pass, over queued groups with several viewers and no stalls, checks that more
    // viewers do not slow each one down. Its reference is another group, the single-viewer one
    // with the same queue size.
    for (const auto& g : t.groups) {
        if (!g.key.queueBytes || g.key.stalled || g.key.clients == 1)
            continue;
        for (const auto& o : t.groups)
            if (o.key.clients == 1 && o.key.queueBytes == g.key.queueBytes)
                if (const Summary* one = Find(o.rows, "CListenSocket2"))
                    if (const Summary* many = Find(g.rows, "CListenSocket2"))
                        m_targets.push_back({"W6 CListenSocket2 queued, " +
                                                 std::to_string(g.key.clients) + " viewers",
                                             "rate per viewer >= 0.9x the single viewer's",
                                             Ratio(many->perClient / one->perClient),
                                             many->perClient >= 0.9 * one->perClient});
    }
    out << md.Text() << "\n";
    m_sections += out.str();
}

// Compares across connection counts, so the groups must be added in ascending order: the first
// serves as the base and the last as the largest size.
void Report::AddW7(const ScaleTable& t)
{
    std::ostringstream out;
    out << "## W7: scale, many connections on one listener thread\n\n"
        << "One listener thread (`CListenSocket`, `CListenSocket2`, or raw-epoll: a level-triggered "
           "epoll server that accepts every pending connection per readiness and keeps 8 bytes per "
           "connection beside one shared read buffer). The clients are the same raw sockets for "
           "every server, spread over up to 4 processes of their own. accepts/s: the connections "
           "over the time from the clients' start to the last accept (blocking connects from every "
           "client process at once, listen backlog 4096, and at most 3,072 connections made and "
           "not yet accepted over all the client processes, which the listener tells its accepts "
           "every 128, so that the accept queue does not fill and what is timed is the "
           "listener, not the kernel's retry of a refused connection; the clients send nothing "
           "until all are accepted); accept CPU: the listener thread's processor time per "
           "connection over the burst; overflows: connections the kernel refused because an "
           "accept queue was full, over all repeats (the count of the system's network namespace, "
           "ListenOverflows, every listener's in it: each costs its client a SYN resent a second "
           "later). Memory per idle connection: the "
           "listener process's heap in use (the allocator's count) and its resident memory, once "
           "every connection has sent one 1 KiB message, against the moment before the first "
           "connection, per connection. Then the listener fans out 1 KiB messages (100,000 "
           "deliveries a run); deliveries/s from its first timed send to the last arrival in any "
           "client process; server CPU: the listener thread's processor time per delivery, and of it "
           "the part in user space (the system's account of the thread, whose split between user "
           "space and the kernel comes from its clock ticks): the rest is the kernel's work for the "
           "sends; clients CPU: the client processes' reading threads' per delivery.\n\n";
    Markdown md({"connections", "peer", "accepts/s", "accept CPU", "overflows",
                 "heap per idle conn", "RSS per idle conn", "deliveries/s", "x at 10",
                 "server CPU/delivery", "of it in user space", "clients CPU/delivery",
                 "server peak RSS"});
    auto rowOf = [](const ScaleTable::Group& g, const std::string& peer) {
        return Find(g.rows, peer);
    };
    for (const auto& g : t.groups)
        for (const auto& s : g.rows) {
            // The column is headed "x at 10", which holds when the first group is the one with 10
            // connections. A peer missing from that group gets "n/a".
            const Summary* base = t.groups.empty() ? nullptr : rowOf(t.groups.front(), s.peer);
            const std::string x = std::to_string(g.key);
            m_charts["w7-memory.tsv"].Set(x, s.peer, s.heapPerConn);
            // The two processor charts are in microseconds, while the memory chart keeps plain
            // bytes.
            m_charts["w7-cpu.tsv"].Set(x, s.peer, s.tx / 1e3);
            m_charts["w7-accept-cpu.tsv"].Set(x, s.peer, s.acceptCpu / 1e3);
            md.Row({std::to_string(g.key), s.peer, FormatCount(s.accepts), FormatNs(s.acceptCpu),
                    std::to_string(s.listenOverflows), FormatBytes(s.heapPerConn),
                    FormatBytes(s.rssPerConn), FormatCount(s.msgs),
                    base ? Ratio(s.msgs / base->msgs) : "n/a", FormatNs(s.tx), FormatNs(s.txUser),
                    FormatNs(s.rx), FormatBytes(s.peakRss)});
        }
    out << md.Text() << "\n";
    m_sections += out.str();
    // The front and back groups are read below, so an empty table must leave here; its heading and
    // column names are already in the section.
    if (t.groups.empty())
        return;
    for (const char* peer : {"socketlib", "socketlib-packet"}) {
        const Summary* first = rowOf(t.groups.front(), peer);
        const Summary* last = rowOf(t.groups.back(), peer);
        if (!first || !last)
            continue;
        const std::string w = std::string("W7 ") + peer;
        // lo starts above any real time so that the first value replaces it, and hi staying at 0
        // tells the code after the loop that no size had a usable figure.
        double lo = 1e300, hi = 0;
        for (const auto& g : t.groups) {
            const Summary* s = rowOf(g, peer);
            // The accept rate and the memory per connection are judged from 1000 connections up;
            // smaller groups still count towards the processor range below.
            if (g.key >= 1000 && s) {
                const std::string at = w + " x " + std::to_string(g.key);
                m_targets.push_back({at, ">= 20,000 accepts/s in a burst", FormatCount(s->accepts),
                                     s->accepts >= 20000});
                // The heap figure alone decides; the resident size is printed beside it for
                // information. 900 bytes of heap with 5 KiB resident passes, and exactly 1024
                // bytes of heap does too.
                m_targets.push_back({at, "<= 1 KiB of user-space memory per idle connection",
                                     FormatBytes(s->heapPerConn) + " heap, " +
                                         FormatBytes(s->rssPerConn) + " resident",
                                     s->heapPerConn <= 1024});
            }
            // A time of 0 is left out, since it would become lo and make hi / lo meaningless.
            if (s && s->tx > 0) {
                lo = std::min(lo, s->tx);
                hi = std::max(hi, s->tx);
            }
        }
        // Compares the largest size with the smallest. With a single group both are the same row,
        // so the ratio is 1.00x for any positive rate.
        m_targets.push_back(
            {w + " x " + std::to_string(t.groups.back().key),
             "deliveries/s >= 0.8x those at " + std::to_string(t.groups.front().key),
             Ratio(last->msgs / first->msgs), last->msgs >= 0.8 * first->msgs});
        // Looks at the extremes over all sizes, not just first and last: 2000 ns to 2400 ns is
        // 1.20x and passes, 2000 ns to 2600 ns is 1.30x and fails.
        if (hi > 0)
            m_targets.push_back({w, "server CPU per delivery flat within 1.25x across the sizes",
                                 FormatNs(lo) + " to " + FormatNs(hi) + " (" + Ratio(hi / lo) + ")",
                                 hi <= 1.25 * lo});
    }
}

// Puts free text under a heading of its own at this point in the call order, and adds no target.
void Report::AddNote(const std::string& workload, const std::string& note)
{
    m_sections += "## " + workload + "\n\n" + note + "\n\n";
}

// Writes the section text, the mark, then one line per target with four fields parted by tabs, the
// last being 1 or 0. Merge splits on tabs and line ends, so the workload, target and measured
// texts must contain neither. The charts and the design-cost text are not part of the string.
std::string Report::Sections() const
{
    std::string text = m_sections + kTargetsMark + "\n";
    for (const auto& t : m_targets)
        text +=
            t.workload + "\t" + t.target + "\t" + t.measured + "\t" + (t.met ? "1" : "0") + "\n";
    return text;
}

// Takes in a string made by Sections and appends to what is already here, so the order of the
// Merge calls sets the order of sections and targets.
void Report::Merge(const std::string& sections)
{
    const std::size_t mark = sections.find(kTargetsMark);
    // Without the mark, find gives npos and substr takes the whole string, so plain text is
    // accepted as a section without targets.
    m_sections += sections.substr(0, mark);
    if (mark == std::string::npos)
        return;
    // Reading starts right after the mark, where its line break still stands. The first line is
    // therefore empty, splits into no fields and is dropped by the count below.
    std::istringstream lines(sections.substr(mark + std::string(kTargetsMark).size()));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t'))
            f.push_back(field);
        // A line without exactly four fields is skipped. The verdict is taken over as recorded and
        // not worked out again from the measured text, which is rounded.
        if (f.size() == 4)
            m_targets.push_back({f[0], f[1], f[2], f[3] == "1"});
    }
}

// Puts the document together without changing the report: sections, then the design-cost text if
// AddW1 supplied one, then the targets.
std::string Report::Document() const
{
    std::ostringstream out;
    out << "<!-- written by sockbench" << (m_quick ? " --quick" : "") << "; medians of "
        << m_repeats << " repeat(s) -->\n\n"
        << m_sections << m_designCost;
    // Targets are listed in the order they were added, and the number met is counted while the
    // rows are built, because the summary line is written above the table.
    Markdown md({"workload", "target", "measured", "met"});
    int met = 0;
    for (const auto& t : m_targets) {
        md.Row({t.workload, t.target, t.measured, t.met ? "yes" : "**no**"});
        met += t.met ? 1 : 0;
    }
    out << "## Targets\n\n"
        << met << " of " << m_targets.size() << " met in this run.\n\n"
        << md.Text() << "\n";
    return out.str();
}

}  // namespace sockbench
