// sockbench: the library's endpoints side by side with the raw-socket floor, the loopback
// ceiling, ZeroMQ and nng, on loopback, every peer of a workload in the same sockbench run,
// interleaved, the median of the repeats reported with its ratio to the floor. Each end of
// a run (sender, receiver, server, clients) is a process of its own (Roles.h); --in-process
// makes them threads of one process, for profiling. --split-cpus binds each end to a share
// of its own of the processors sockbench may use (Roles.h), the same for every peer.
//
//   sockbench [--quick] [--in-process] [--split-cpus] [--repeats N]
//             [--workloads w1,w2,w3,w4,w5,w6,w7]
//             [--out FILE] [--chart-data DIR]
//             [--sizes BYTES,...] [--peers NAME,...] [--clients N,...]
//             [--mcast packet3000,packet1m,frame3000] [--rates MBITS,...]
//
// --sizes, --peers, --clients, --mcast and --rates (0: unpaced) narrow the set, for
// profiling one case; the floor of a workload always runs.
//
// Figures are reported, never asserted: the exit status says only whether every run
// delivered what was sent (1 when one did not). The multicast workload re-executes sockbench
// inside a network namespace of its own (unshare --net, loopback up, the multicast range
// routed to it); where no namespace can be made it is left out with a note.

#include "Multicast.h"
#include "Peers.h"
#include "Report.h"
#include "Roles.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace sockbench {

namespace {

// The run in progress, for the watchdog: its deadline (0 between runs) and its name.
std::atomic<std::uint64_t> g_deadline{0};
std::mutex g_runMutex;
std::string g_runName;  // guarded by g_runMutex

void StartRun(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(g_runMutex);
        g_runName = name;
    }
    g_deadline = NowNs() + std::uint64_t(RunDeadline().count()) * 1000000u;
}

void EndRun() { g_deadline = 0; }

const std::uint8_t* MakePayload()
{
    static std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(kPayloadSize);
        std::uint32_t x = 12345;
        for (auto& c : b) {
            x = x * 1103515245u + 12345u;
            c = std::uint8_t(x >> 16);
        }
        return b;
    }();
    return bytes.data();
}

// A run that cannot end is a defect of the code under test: say which and stop.
void StartWatchdog()
{
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const std::uint64_t deadline = g_deadline.load();
            if (deadline != 0 && NowNs() > deadline) {
                std::lock_guard<std::mutex> lock(g_runMutex);
                Abandon("the run did not finish in time: " + g_runName);
            }
        }
    }).detach();
}

struct Options {
    bool quick = false;
    int repeats = 5;
    bool repeatsGiven = false;
    std::set<std::string> workloads{"w1", "w2", "w3", "w4", "w5", "w6", "w7"};
    std::string out;
    std::string chartData;  // a directory for the charts' tables
    bool inNetns = false;
    Placement placement;            // roles as processes or threads, split processors
    std::set<std::uint32_t> sizes;  // empty: every size
    std::set<std::string> peers;    // empty: every peer (the floor always runs)
    std::set<int> clients;          // empty: every client count
    std::set<std::string> mcast;    // W5 receivers: packet3000, packet1m, frame3000 (empty: all)
    std::set<int> rates;            // W5 offered rates in Mbit/s, 0 unpaced (empty: all)
    std::vector<std::string> childArgs;  // the narrowing options, for the namespaced child
};

bool Wanted(const Options& o, std::uint32_t size) { return o.sizes.empty() || o.sizes.count(size); }

// A peer's share of the count of messages under 64 KiB (Peer::smallScale).
template <class Params>
void ScaleSmall(Params& p, double scale)
{
    if (p.size < 65536)
        p.count = std::max<std::uint64_t>(4, std::uint64_t(double(p.count) * scale));
}
// Slow viewers run for a fixed time, not a count.
void ScaleSmall(SlowViewers&, double) {}

// Every case of a workload with every peer, once per repeat: one repeat runs each peer in
// turn, so that a slow phase of the machine hits them all alike, and each peer's cases one
// after the other, so that the cases compared with each other run side by side; every other
// repeat runs both in the reverse order, so that none always runs right after the same one.
// results[case][peer][repeat].
template <class Params>
std::vector<std::vector<std::vector<RunResult>>>
InterleaveCases(const Options& o, int repeats, const char* workload,
                const std::vector<Peer<Params>>& peers, const std::vector<Params>& cases,
                const std::vector<std::string>& labels, bool& failed)
{
    std::vector<std::vector<std::vector<RunResult>>> results(
        cases.size(), std::vector<std::vector<RunResult>>(peers.size()));
    for (int rep = 0; rep < repeats; ++rep) {
        for (std::size_t turn = 0; turn < peers.size(); ++turn) {
            const std::size_t i = rep % 2 ? peers.size() - 1 - turn : turn;
            for (std::size_t c = 0; c < cases.size(); ++c) {
                const std::size_t k = rep % 2 ? cases.size() - 1 - c : c;
                Params mine = cases[k];
                ScaleSmall(mine, peers[i].smallScale);
                const std::string name = labels[k] + " " + peers[i].name;
                StartRun(name);
                RunResult r = RunPeer(workload, peers[i], mine, o.placement);
                EndRun();
                if (!r.error.empty()) {
                    std::cerr << "sockbench: " << name << ": " << r.error << "\n";
                    failed = true;
                }
                std::cerr << "  " << name << " [" << rep + 1 << "/" << repeats << "] "
                          << FormatCount(r.MsgsPerSec()) << " msg/s, "
                          << FormatFixed(r.MBPerSec(), 1) << " MB/s\n";
                results[k][i].push_back(std::move(r));
            }
        }
    }
    return results;
}

// One case: results[peer][repeat].
template <class Params>
std::vector<std::vector<RunResult>>
Interleave(const Options& o, const char* workload, const std::vector<Peer<Params>>& peers,
           const Params& params, const std::string& label, bool& failed)
{
    return InterleaveCases(o, o.repeats, workload, peers, std::vector<Params>{params},
                           std::vector<std::string>{label}, failed)
        .front();
}

// The peers asked for, the first (the floor) always.
template <class Params>
std::vector<Peer<Params>> Chosen(const Options& o, std::vector<Peer<Params>> all)
{
    std::vector<Peer<Params>> peers;
    for (std::size_t i = 0; i < all.size(); ++i)
        if (i == 0 || o.peers.empty() || o.peers.count(all[i].name))
            peers.push_back(all[i]);
    return peers;
}

std::vector<Peer<OneWay>> OneWayPeers()
{
    std::vector<Peer<OneWay>> peers{RawOneWay(true), LibOneWay(false), LibOneWay(true),
                                    RawOneWay(false)};
#ifdef SOCKBENCH_HAVE_ZMQ
    peers.push_back(ZmqOneWay());
#endif
#ifdef SOCKBENCH_HAVE_NNG
    peers.push_back(NngOneWay());
#endif
    return peers;
}

std::vector<Peer<PingPong>> PingPongPeers()
{
    std::vector<Peer<PingPong>> peers{RawPingPong(true), LibPingPong(false), LibPingPong(true),
                                      RawPingPong(false)};
#ifdef SOCKBENCH_HAVE_ZMQ
    peers.push_back(ZmqPingPong());
#endif
#ifdef SOCKBENCH_HAVE_NNG
    peers.push_back(NngPingPong());
#endif
    return peers;
}

std::vector<Peer<FanOut>> FanOutPeers() { return {RawFanOut(), LibFanOut(false), LibFanOut(true)}; }

// The unpaced floor, the library, the paced floor.
std::vector<Peer<PacketRun>> PacketPeers()
{
    return {RawPacket(false), LibPacket(), RawPacket(true)};
}

std::vector<Peer<SlowViewers>> ViewerPeers() { return {LibViewers(false), LibViewers(true)}; }

std::vector<Peer<Scale>> ScalePeers() { return {RawScale(), LibScale(false), LibScale(true)}; }

// The peer of that name, for a role's process.
template <class Params>
RunResult RoleOf(const std::vector<Peer<Params>>& peers, const RoleCall& call, RoleLinks& links)
{
    for (const auto& peer : peers)
        if (peer.name == call.peer)
            return RunRole(peer, call, links);
    Abandon("no peer " + call.peer + " in " + call.workload);
}

RunResult DispatchRole(const RoleCall& call, RoleLinks& links)
{
    if (call.workload == "w1")
        return RoleOf(OneWayPeers(), call, links);
    if (call.workload == "w2")
        return RoleOf(PingPongPeers(), call, links);
    if (call.workload == "w3")
        return RoleOf(FanOutPeers(), call, links);
    if (call.workload == "w4")
        return RoleOf(PacketPeers(), call, links);
    if (call.workload == "w6")
        return RoleOf(ViewerPeers(), call, links);
    if (call.workload == "w7")
        return RoleOf(ScalePeers(), call, links);
    Abandon("no workload " + call.workload + " has roles");
}

std::uint64_t Scaled(std::uint64_t full, const Options& o, std::uint64_t least = 1)
{
    return std::max(least, o.quick ? full / 100 : full);
}

// The warm-up: a twentieth of the count, at least 1 and at most 1000 messages.
std::uint64_t Warm(std::uint64_t count)
{
    return std::max<std::uint64_t>(1, std::min<std::uint64_t>(count / 20, 1000));
}

void RunW1(const Options& o, Report& report, bool& failed)
{
    const std::uint32_t sizes[] = {0, 64, 1024, 65536, 256u << 10, 1u << 20, 8u << 20};
    const auto peers = Chosen(o, OneWayPeers());
    OneWayTable table;
    for (std::uint32_t size : sizes) {
        if (!Wanted(o, size))
            continue;
        // Small sizes: a count of messages; large ones: 512 MiB a run (2.5 GiB in all).
        const std::uint64_t full = size < 65536 ? 100000u : (512ull << 20) / size;
        const std::uint64_t count = Scaled(full, o, 4);
        const OneWay p{size, count, Warm(count)};
        table.Add(size, count, peers,
                  Interleave(o, "w1", peers, p, "W1 " + FormatSize(size), failed));
    }
    report.AddW1(table);
}

void RunW2(const Options& o, Report& report, bool& failed)
{
    const auto peers = Chosen(o, PingPongPeers());
    PingPongTable table;
    for (std::uint32_t size : {64u, 65536u}) {
        if (!Wanted(o, size))
            continue;
        const std::uint64_t count = Scaled(size == 64 ? 20000 : 5000, o, 100);
        const PingPong p{size, count, Warm(count)};
        table.Add(size, count, peers,
                  Interleave(o, "w2", peers, p, "W2 " + FormatSize(size), failed));
    }
    report.AddW2(table);
}

void RunW3(const Options& o, Report& report, bool& failed)
{
    const auto peers = Chosen(o, FanOutPeers());
    FanOutTable table;
    for (std::uint32_t size : {1024u, 65536u}) {
        if (!Wanted(o, size))
            continue;
        for (int clients : {1, 4, 16, 64}) {
            if (!o.clients.empty() && !o.clients.count(clients))
                continue;
            // The same number of deliveries at every client count.
            const std::uint64_t deliveries = size == 1024 ? 100000 : 8192;
            const std::uint64_t count = Scaled(deliveries / std::uint64_t(clients), o, 4);
            const FanOut p{size, count, Warm(count), clients};
            table.Add(size, clients, peers,
                      Interleave(o, "w3", peers, p,
                                 "W3 " + FormatSize(size) + " x" + std::to_string(clients),
                                 failed));
        }
    }
    report.AddW3(table);
}

void RunW4(const Options& o, Report& report, bool& failed)
{
    PacketTable table;
    const auto all = PacketPeers();
    const auto unpaced = Chosen(o, std::vector<Peer<PacketRun>>{all[0], all[1]});
    for (std::uint32_t size : {64u, 1024u, 2983u}) {
        if (!Wanted(o, size))
            continue;
        const std::uint64_t count = Scaled(100000, o, 4);
        const PacketRun p{size, count, Warm(count), size};
        table.Add(size, false, unpaced,
                  Interleave(o, "w4", unpaced, p, "W4 " + FormatSize(size), failed));
    }
    // 1 MiB messages take 351 pauses each, about 1.76 s: one a run.
    if (Wanted(o, 1u << 20)) {
        const auto paced = Chosen(o, std::vector<Peer<PacketRun>>{all[2], all[1]});
        const PacketRun big{1u << 20, 1, 1, 64};
        table.Add(big.size, true, paced, Interleave(o, "w4", paced, big, "W4 1 MiB", failed));
    }
    report.AddW4(table);
}

void RunW6(const Options& o, Report& report, bool& failed)
{
    const auto peers = Chosen(o, ViewerPeers());
    const std::uint32_t millis = o.quick ? 200 : 3000;
    ViewerTable table;
    // The blocking mode, then queues of 4 MiB a viewer. Each run takes its window: the
    // blocking rows, which carry no target, get three repeats at most.
    for (std::uint32_t queue : {0u, 4u << 20}) {
        const int repeats = queue ? o.repeats : std::min(o.repeats, 3);
        for (int clients : {1, 10, 100}) {
            if ((!o.clients.empty() && !o.clients.count(clients)) || (o.quick && clients != 10))
                continue;
            // None stalled, one, a tenth (when that is more than one), side by side in
            // every repeat: each stalled run is compared with the no-stall run of its repeat.
            std::vector<int> stalls{0};
            if (clients >= 10)
                stalls.push_back(1);
            if (clients / 10 > 1)
                stalls.push_back(clients / 10);
            std::vector<SlowViewers> cases;
            std::vector<std::string> labels;
            for (int stalled : stalls) {
                cases.push_back({clients, stalled, std::min(4, clients), 65536, millis, queue});
                labels.push_back("W6 x" + std::to_string(clients) + " stalled " +
                                 std::to_string(stalled) + (queue ? " queued" : " blocking"));
            }
            const auto results = InterleaveCases(o, repeats, "w6", peers, cases, labels, failed);
            for (std::size_t k = 0; k < cases.size(); ++k)
                table.Add(cases[k], peers, results[k]);
        }
    }
    report.AddW6(table);
}

void RunW7(const Options& o, Report& report, bool& failed)
{
    const auto peers = Chosen(o, ScalePeers());
    // Each process needs a descriptor a connection, and a few more.
    rlimit lim{};
    const std::uint64_t most =
        getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max > 64 ? lim.rlim_max - 64 : 0;
    ScaleTable table;
    for (int n : {10, 100, 1000, 10000}) {
        if ((!o.clients.empty() && !o.clients.count(n)) || (o.quick && n > 100))
            continue;
        // In one process, the clients' descriptors count against the same limit.
        if (std::uint64_t(o.placement.inProcess ? 2 * n : n) > most) {
            report.AddNote(
                "W7 at " + std::to_string(n) + " connections",
                "not run: the descriptor limit of this system is " + std::to_string(lim.rlim_max) +
                    (o.placement.inProcess ? ", which both ends share in one process" : ""));
            continue;
        }
        const std::uint64_t count = Scaled(100000 / std::uint64_t(n), o);
        const Scale p{n, std::min(4, n), count, 1024};
        table.Add(n, peers, Interleave(o, "w7", peers, p, "W7 x" + std::to_string(n), failed));
    }
    report.AddW7(table);
}

// The identity of this process's network namespace, or 0.
std::uint64_t NetworkNamespace()
{
    struct stat st;
    return stat("/proc/self/ns/net", &st) == 0 ? std::uint64_t(st.st_ino) : 0;
}

void RunW5Here(const Options& o, Report& report)
{
    McastTable table;
    const double rates[] = {10, 100, 1000, 0};
    const std::pair<McastKind, const char*> kinds[] = {{McastKind::Packet3000, "packet3000"},
                                                       {McastKind::Packet1MiB, "packet1m"},
                                                       {McastKind::Frame3000, "frame3000"}};
    for (const auto& [kind, kindName] : kinds) {
        if (!o.mcast.empty() && !o.mcast.count(kindName))
            continue;
        for (double mbps : rates) {
            if (!o.rates.empty() && !o.rates.count(int(mbps)))
                continue;
            if (o.quick && mbps == 10)
                continue;
            // About half a second of offered traffic (at least two messages) a run.
            const double msgBits = kind == McastKind::Packet1MiB ? 8.0 * 352 * 3000 : 8.0 * 3008;
            const double seconds = o.quick ? 0.05 : 0.5;
            std::uint64_t messages = mbps > 0 ? std::uint64_t(mbps * 1e6 * seconds / msgBits)
                                              : (kind == McastKind::Packet1MiB ? 100 : 40000);
            if (o.quick && mbps == 0)
                messages /= 10;
            messages = std::max<std::uint64_t>(messages, 2);
            const McastRun run{kind, mbps, messages};
            std::vector<RunResult> lib, raw;
            for (int rep = 0; rep < o.repeats; ++rep) {
                for (bool library : {rep % 2 != 0, rep % 2 == 0}) {
                    StartRun(std::string("W5 ") + KindName(kind));
                    RunResult r = RunMulticast(run, library);
                    EndRun();
                    std::cerr << "  W5 " << (library ? "socketlib" : "raw-recvfrom") << " "
                              << (mbps > 0 ? FormatFixed(mbps, 0) + " Mbit/s"
                                           : std::string("unpaced"))
                              << " [" << rep + 1 << "/" << o.repeats << "] " << r.messages << "/"
                              << r.offered << " delivered\n";
                    (library ? lib : raw).push_back(std::move(r));
                }
            }
            table.Add(kind, mbps, raw, lib);
        }
    }
    report.AddW5(table);
}

// Runs W5 in a child sockbench inside a fresh network namespace, and takes its sections.
void RunW5Isolated(const Options& o, Report& report, bool& failed)
{
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        report.AddNote("W5", "not run: the program's own path could not be read");
        return;
    }
    self[n] = 0;
    char tmpl[] = "/tmp/sockbench-w5-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) {
        report.AddNote("W5", "not run: no temporary file");
        return;
    }
    close(fd);
    const std::string repeats = std::to_string(o.repeats);
    const char* const setup =
        "ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec \"$0\" \"$@\"";
    std::vector<std::string> args{
        "unshare",       "--net", "sh",         "-c",
        setup,           self,    "--in-netns", std::to_string(NetworkNamespace()),
        "--workloads",   "w5",    "--repeats",  repeats,
        "--section-out", tmpl};
    if (o.quick)
        args.push_back("--quick");
    args.insert(args.end(), o.childArgs.begin(), o.childArgs.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "unshare", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid) {
        report.AddNote("W5", "not run: unshare could not be started");
    } else if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
        report.AddNote("W5",
                       "not run: no network namespace could be made here (unshare --net needs root "
                       "or user namespaces), or the run inside it broke off");
    } else {
        if (WEXITSTATUS(status) == 1)
            failed = true;
        std::ifstream in(tmpl);
        std::stringstream text;
        text << in.rdbuf();
        report.Merge(text.str());
    }
    unlink(tmpl);
}

int Main(int argc, char** argv)
{
    // Made before any figure is taken, in every process: a sender's memory is then its own.
    MakePayload();
    if (RunRoleProcess(argc, argv, DispatchRole))
        return 0;
    Options o;
    std::string sectionOut;
    std::uint64_t outerNamespace = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "sockbench: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--in-process") {
            o.placement.inProcess = true;
        } else if (a == "--split-cpus") {
            o.placement.splitCpus = true;
        } else if (a == "--repeats") {
            o.repeats = std::max(1, std::atoi(next().c_str()));
            o.repeatsGiven = true;
        } else if (a == "--workloads") {
            o.workloads.clear();
            std::stringstream list(next());
            std::string w;
            while (std::getline(list, w, ','))
                o.workloads.insert(w);
        } else if (a == "--sizes" || a == "--peers" || a == "--clients" || a == "--mcast" ||
                   a == "--rates") {
            const std::string value = next();
            std::stringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                if (a == "--sizes")
                    o.sizes.insert(std::uint32_t(std::strtoul(item.c_str(), nullptr, 10)));
                else if (a == "--clients")
                    o.clients.insert(std::atoi(item.c_str()));
                else if (a == "--rates")
                    o.rates.insert(std::atoi(item.c_str()));
                else if (a == "--mcast")
                    o.mcast.insert(item);
                else
                    o.peers.insert(item);
            }
            if (a == "--mcast" || a == "--rates") {
                o.childArgs.push_back(a);
                o.childArgs.push_back(value);
            }
        } else if (a == "--out") {
            o.out = next();
        } else if (a == "--chart-data") {
            o.chartData = next();
        } else if (a == "--section-out") {
            sectionOut = next();
        } else if (a == "--in-netns") {
            // The namespace of the sockbench that re-executed this one.
            o.inNetns = true;
            outerNamespace = std::strtoull(next().c_str(), nullptr, 10);
        } else {
            std::cerr
                << "usage: sockbench [--quick] [--in-process] [--split-cpus] [--repeats N]\n"
                   "                 [--workloads w1,w2,w3,w4,w5,w6,w7]\n"
                   "                 [--out FILE] [--chart-data DIR]\n"
                   "                 [--sizes BYTES,...] [--peers NAME,...] [--clients N,...]\n"
                   "                 [--mcast packet3000,packet1m,frame3000] [--rates MBITS,...]\n";
            return 2;
        }
    }
    if (o.quick && !o.repeatsGiven)
        o.repeats = 1;
    MakePayload();
    StartWatchdog();

    Report report(o.quick, o.repeats);
    bool failed = false;
    if (o.inNetns) {
        // Multicast never runs in the machine's own namespace.
        const std::uint64_t mine = NetworkNamespace();
        if (outerNamespace == 0 || mine == 0 || mine == outerNamespace) {
            std::cerr << "sockbench: not in a network namespace of its own: multicast is not run\n";
            return 2;
        }
        RunW5Here(o, report);
        std::ofstream(sectionOut) << report.Sections();
        return failed ? 1 : 0;
    }
    if (o.workloads.count("w1"))
        RunW1(o, report, failed);
    if (o.workloads.count("w2"))
        RunW2(o, report, failed);
    if (o.workloads.count("w3"))
        RunW3(o, report, failed);
    if (o.workloads.count("w4"))
        RunW4(o, report, failed);
    if (o.workloads.count("w5"))
        RunW5Isolated(o, report, failed);
    if (o.workloads.count("w6"))
        RunW6(o, report, failed);
    if (o.workloads.count("w7"))
        RunW7(o, report, failed);
    const std::string text = report.Document();
    std::cout << text;
    if (!o.out.empty())
        std::ofstream(o.out) << text;
    if (!o.chartData.empty())
        for (const auto& [name, data] : report.Charts())
            std::ofstream(o.chartData + "/" + name) << data.Text();
    return failed ? 1 : 0;
}

}  // namespace

const std::uint8_t* Payload() { return MakePayload(); }

void Abandon(const std::string& what)
{
    std::fprintf(stderr, "sockbench: %s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(3);
}

}  // namespace sockbench

int main(int argc, char** argv) { return sockbench::Main(argc, argv); }
