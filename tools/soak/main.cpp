// socksoak: a bounded soak of every endpoint kind. Framed and packet TCP connections, steady
// and churning, exchange messages of random sizes (0 to 8 MiB) with echoing listeners;
// packet and framed multicast endpoints send to receivers in their group. Every message is
// checked byte for byte. Each TCP kind has two listeners: one keeps every client it ever
// accepted, the other deletes its closed clients (RemoveClosedClients); a third, with send
// queues, broadcasts to viewers of which one stops reading now and then, and what each
// viewer missed is held against its queue's drops. It reports messages, bytes and errors
// per kind, memory (resident, peak, heap in use), open descriptors and the clients each
// listener lists, at the start, every minute and at the end; then what each pair of
// listeners held, from the heap given back when they are destroyed.
// tools/soak/soak.sh runs it inside a network namespace of its own, as the multicast part
// requires.

#include "McastSoak.h"
#include "TcpSoak.h"

#include <tools/common/LinuxHost.h>
#include <tools/common/StatsLine.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Options {
    double seconds = 600;
    double reportEvery = 60;
    std::uint64_t seed = 1;
    double churnPerSecond = 2;
    int maxChurned = 2000;
    bool multicast = true;
};

const char* const kUsage =
    "usage: socksoak [--seconds N] [--seed N] [--churn-per-second N] [--max-churned N]\n"
    "                [--report-every N] [--no-multicast]\n"
    "Soaks every endpoint kind for N seconds (600 by default) and reports what it saw.\n"
    "The multicast kinds run only inside a network namespace of their own (soak.sh).\n";

bool Parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--no-multicast")
            o.multicast = false;
        else if (a == "--seconds" && hasValue)
            o.seconds = std::atof(argv[++i]);
        else if (a == "--seed" && hasValue)
            o.seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--churn-per-second" && hasValue)
            o.churnPerSecond = std::atof(argv[++i]);
        else if (a == "--max-churned" && hasValue)
            o.maxChurned = std::atoi(argv[++i]);
        else if (a == "--report-every" && hasValue)
            o.reportEvery = std::atof(argv[++i]);
        else
            return false;
    }
    return o.seconds > 0 && o.reportEvery > 0 && o.churnPerSecond > 0 && o.maxChurned >= 0;
}

struct Process {
    long rssKb;
    long long heap;
    int descriptors;
};

Process PrintProcess(const char* when, const soak::TcpSoak* framed, const soak::TcpSoak* packet)
{
    auto listed = [](const soak::TcpSoak* t, bool kept) { return t ? t->ListedClients(kept) : 0; };
    const Process p{tools::ResidentKb(), tools::HeapInUse(), tools::OpenDescriptors()};
    std::printf("%-30s VmRSS %7ld kB  VmHWM %7ld kB  heap %9lld kB  descriptors %5d  listed: "
                "framed %d kept + %d removing, packet %d kept + %d removing\n",
                when, p.rssKb, tools::PeakResidentKb(), p.heap / 1024, p.descriptors,
                listed(framed, true), listed(framed, false), listed(packet, true),
                listed(packet, false));
    return p;
}

void PrintKind(const soak::KindStats& s)
{
    std::printf(
        "  %-14s messages %9llu  bytes %14llu  largest %9llu  connections %6llu  errors %llu\n",
        s.name, static_cast<unsigned long long>(s.messages.load()),
        static_cast<unsigned long long>(s.bytes.load()),
        static_cast<unsigned long long>(s.largest.load()),
        static_cast<unsigned long long>(s.connections.load()),
        static_cast<unsigned long long>(s.errors.load()));
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(static_cast<long long>(o.seconds * 1000));
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    soak::KindStats framedTcp("framed TCP"), packetTcp("packet TCP"), packetMcast("packet mcast"),
        framedMcast("framed mcast");
    soak::KindStats* kinds[] = {&framedTcp, &packetTcp, &packetMcast, &framedMcast};

    soak::TcpOptions framed;
    framed.end = end;
    framed.seed = o.seed;
    framed.churnPerSecond = o.churnPerSecond;
    framed.maxChurned = o.maxChurned;
    soak::TcpOptions packet = framed;
    // A packet connection pauses 5 ms after every full packet: 8 MiB take 14 s each way,
    // so messages above 64 KiB are rare there.
    packet.mix = soak::SizeMix{700, 280, 18, 2};

    std::printf("socksoak: %.0f s, seed %llu, churn %.2f connections/s per TCP kind (at most %d)\n",
                o.seconds, static_cast<unsigned long long>(o.seed), o.churnPerSecond, o.maxChurned);
    const Process initial = PrintProcess("start", nullptr, nullptr);

    auto framedSoak = soak::MakeFramedTcpSoak(framed, framedTcp);
    auto packetSoak = soak::MakePacketTcpSoak(packet, packetTcp);
    std::unique_ptr<soak::McastSoak> mcastSoak;
    if (o.multicast && tools::InNetworkNamespaceOfItsOwn()) {
        soak::McastOptions m;
        m.end = end;
        m.seed = o.seed;
        mcastSoak = soak::MakeMcastSoak(m, packetMcast, framedMcast);
    } else if (o.multicast) {
        std::printf(
            "socksoak: multicast left out: not in a network namespace of its own (use soak.sh)\n");
    }
    framedSoak->Start();
    packetSoak->Start();
    if (mcastSoak)
        mcastSoak->Start();
    PrintProcess("running", framedSoak.get(), packetSoak.get());
    // Over the reports made while every kind runs (the first comes once the steady
    // connections are up).
    int fewest = -1, most = -1;

    for (auto next =
             start + std::chrono::milliseconds(static_cast<long long>(o.reportEvery * 1000));
         next < end;
         next += std::chrono::milliseconds(static_cast<long long>(o.reportEvery * 1000))) {
        std::this_thread::sleep_until(next);
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(next - start).count();
        const Process p = PrintProcess(("after " + std::to_string(elapsed) + " s").c_str(),
                                       framedSoak.get(), packetSoak.get());
        fewest = fewest < 0 ? p.descriptors : std::min(fewest, p.descriptors);
        most = std::max(most, p.descriptors);
        for (auto* k : kinds)
            PrintKind(*k);
    }

    framedSoak->Join();
    packetSoak->Join();
    if (mcastSoak)
        mcastSoak->Join();
    const Process ended = PrintProcess("end", framedSoak.get(), packetSoak.get());
    std::uint64_t errors = 0;
    for (auto* k : kinds) {
        PrintKind(*k);
        // The endpoints' own counts; the soak loses nothing on purpose, so a drop counted
        // without an error seen is a fault of its own.
        const S_SOCKSTATS counts = k->Counts();
        std::printf("  %-14s counts: %s\n", k->name, tools::FormatCounts(counts).c_str());
        if (k->errors == 0 && socketlib::DropsMoved(S_SOCKSTATS{}, counts))
            k->Error("a drop was counted where none was caused");
        errors += k->errors;
    }
    // Every connection has ended by now: what the listeners hold is what their listed
    // clients keep of ended connections, which their destruction gives back.
    mcastSoak.reset();
    tools::ReturnFreeHeap();
    const Process before = PrintProcess("multicast closed", framedSoak.get(), packetSoak.get());
    const int keptListed = framedSoak->ListedClients(true) + packetSoak->ListedClients(true);
    const int removingListed = framedSoak->ListedClients(false) + packetSoak->ListedClients(false);
    const int keptAccepted = framedSoak->AcceptedClients(true) + packetSoak->AcceptedClients(true);
    const int removingAccepted =
        framedSoak->AcceptedClients(false) + packetSoak->AcceptedClients(false);
    framedSoak->CloseListener(true);
    packetSoak->CloseListener(true);
    tools::ReturnFreeHeap();
    const Process keptGone =
        PrintProcess("keeping listeners destroyed", framedSoak.get(), packetSoak.get());
    framedSoak->CloseListener(false);
    packetSoak->CloseListener(false);
    tools::ReturnFreeHeap();
    const Process allGone = PrintProcess("removing listeners destroyed", nullptr, nullptr);

    const long long keptHeld = before.heap - keptGone.heap;
    const long long removingHeld = keptGone.heap - allGone.heap;
    std::printf(
        "socksoak: keeping listeners: %d clients accepted, %d listed at the end, holding %lld bytes "
        "(%lld a client)\n",
        keptAccepted, keptListed, keptHeld, keptListed > 0 ? keptHeld / keptListed : 0);
    std::printf(
        "socksoak: removing listeners: %d clients accepted, %d listed at the end, holding %lld bytes\n",
        removingAccepted, removingListed, removingHeld);
    std::printf(
        "socksoak: descriptors: %d to %d over the reports of the run, %d at the end, %d with every "
        "listener gone\n",
        fewest, most, ended.descriptors, allGone.descriptors);
    // Every connection has ended and the multicast endpoints are gone: what the heap has
    // grown by since the start is what the run left behind, the listeners' clients above all.
    const int accepted = keptAccepted + removingAccepted;
    const long long grown = before.heap - initial.heap;
    std::printf(
        "socksoak: heap growth over the run: %lld bytes for %d clients accepted (%lld a client)\n",
        grown, accepted, accepted > 0 ? grown / accepted : 0);
    std::printf("socksoak: %s (%llu errors)\n", errors == 0 ? "PASSED" : "FAILED",
                static_cast<unsigned long long>(errors));
    return errors == 0 ? 0 : 1;
}
