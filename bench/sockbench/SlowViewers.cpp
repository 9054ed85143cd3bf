// W6: slow viewers. One listener (CListenSocket or CListenSocket2) fans out 64 KiB messages
// for a fixed time to viewers spread over processes of their own; some of the viewers
// connect and never read. The healthy viewers are raw sockets that read 64 KiB per
// readiness and count whole messages by their bytes (every message has the same length on
// the wire). In the blocking mode the listener sends the next message as soon as the last
// SendDataAllClient has returned; a stalled viewer then blocks it for good, so at the end of
// the window the viewers close their stalled connections, which makes a blocked send fail
// and return, and read on until the listener says it has stopped. Queued, each client has a
// send queue of queueBytes (SetClientLimits) and the listener sends the next message once
// half of the viewers hold less than two messages in their queue (one being written, the
// next ready): a source that keeps pace with its typical viewer, and no faster.

#include "LibSupport.h"
#include "Peers.h"
#include "RawSockets.h"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <vector>

namespace sockbench {

namespace {

// The bytes of one message on the wire.
std::uint64_t WireBytes(std::uint32_t size, bool packets)
{
    if (!packets)
        return std::uint64_t(size) + kFrameHead;
    const std::uint64_t count =
        size < std::uint32_t(kPackMaxData) ? 1 : (size + kPackMaxData - 1) / kPackMaxData;
    return size + count * kPackHead;
}

template <class Family>
RunResult ServerRole(const SlowViewers& p, RoleLinks& links)
{
    using Socket = typename Family::Connection;
    NameThread("lib6-server");
    Listener<typename Family::Listener, std::function<Socket*()>> listener(
        [] { return new Socket; }, 4096);
    listener.SetClientLimits(p.queueBytes, 0, 0);
    for (auto& l : links.links)
        l.Send(Signal::Port, listener.Port());
    for (auto& l : links.links)
        l.Await(Signal::Ready);
    socketlib::EventLoop& loop = socketlib::EventLoop::Current();
    const std::uint64_t acceptBy = NowNs() + 60000000000ull;
    while (listener.m_listClients.GetCount() < p.clients) {
        loop.RunOnce(100);
        if (NowNs() > acceptBy)
            Abandon("slow viewers: the viewers were not all accepted");
    }
    tools::ReturnFreeHeap();
    tools::ResetPeakResident();
    const long baseKb = tools::ResidentKb();
    for (auto& l : links.links)
        l.Send(Signal::Go);
    const std::uint64_t end = NowNs() + std::uint64_t(p.millis) * 1000000u;
    const std::uint64_t wire = WireBytes(p.size, std::is_same_v<Family, PacketTcp>);
    auto halfKeepUp = [&] {
        int keepingUp = 0;
        ForEachClient<Socket>(listener, [&](const Socket& client) {
            keepingUp += client.GetSendQueueBytes() < 2 * wire ? 1 : 0;
        });
        return 2 * keepingUp >= p.clients;
    };
    // Sends to viewers that have gone fail; the window's end is what counts.
    SendSpan span;
    span.Begin();
    for (std::uint64_t now = NowNs(); now < end; now = NowNs()) {
        if (halfKeepUp())
            listener.SendDataAllClient(p.size, const_cast<BYTE*>(Payload()));
        else
            loop.RunOnce(int(std::min<std::uint64_t>(10, (end - now) / 1000000u + 1)));
    }
    span.EndSends();
    RunResult r = span.Result();
    r.queueDropped = listener.GetStats().ullQueueDropped;
    r.peakGrowthBytes = std::int64_t(tools::PeakResidentKb() - baseKb) * 1024;
    for (auto& l : links.links)
        l.Send(Signal::Stop);
    // The listener closes its connections only once the viewers have closed theirs.
    for (auto& l : links.links)
        l.Await(Signal::Done);
    return r;
}

// One process of viewers: its share of them, the stalled ones first in the order of the
// whole set (every clients / stalled-th viewer), counted over the window.
RunResult ViewersRole(const SlowViewers& p, RoleLinks& links, bool packets)
{
    NameThread("lib6-viewers");
    const int share = links.ShareOf(p.clients), first = links.FirstOf(p.clients);
    const int every = p.stalled > 0 ? p.clients / p.stalled : 0;
    Link& server = links.Other();
    const std::uint16_t port = std::uint16_t(server.Await(Signal::Port));
    std::vector<int> fds;
    std::vector<bool> stalled;
    Poller poller;
    for (int i = 0; i < share; ++i) {
        fds.push_back(RawConnect(port));
        stalled.push_back(every > 0 && (first + i) % every == 0 && (first + i) / every < p.stalled);
        if (!stalled.back())
            poller.Add(fds.back(), std::uint64_t(i));
    }
    server.Send(Signal::Ready, std::uint64_t(share));
    server.Await(Signal::Go);
    const std::uint64_t unit = WireBytes(p.size, packets);
    const std::uint64_t start = NowNs(), end = start + std::uint64_t(p.millis) * 1000000u;
    CpuSpan cpu;
    cpu.Start();
    std::vector<std::uint64_t> bytes(fds.size(), 0);
    std::vector<std::uint8_t> buf(65536);
    std::vector<epoll_event> ready(256);
    for (std::uint64_t now = start; now < end; now = NowNs()) {
        const int k = poller.Wait(ready.data(), int(ready.size()), int((end - now) / 1000000u) + 1);
        for (int i = 0; i < k; ++i) {
            const std::size_t c = std::size_t(ready[std::size_t(i)].data.u64);
            const ssize_t n = recv(fds[c], buf.data(), buf.size(), 0);
            if (n <= 0)
                Abandon("slow viewers: the listener ended a healthy viewer's connection");
            bytes[c] += std::uint64_t(n);
        }
    }
    RunResult r;
    r.rxCpuNs = double(cpu.Stop());
    r.seconds = double(p.millis) / 1e3;
    std::vector<std::uint64_t> counted = bytes;
    // Closing the stalled connections ends a blocked send on the listener's side; the others
    // read on until the listener has stopped, so that none of its sends fails before then.
    for (std::size_t c = 0; c < fds.size(); ++c)
        if (stalled[c])
            close(fds[c]);
    const std::uint64_t kLink = ~0ull;
    poller.Add(server.InFd(), kLink);
    for (bool stopped = false; !stopped;) {
        const int k = poller.Wait(ready.data(), int(ready.size()), 1000);
        for (int i = 0; i < k; ++i) {
            const std::uint64_t c = ready[std::size_t(i)].data.u64;
            if (c == kLink)
                stopped = true;
            else if (recv(fds[c], buf.data(), buf.size(), 0) <= 0)
                Abandon("slow viewers: the listener ended a healthy viewer's connection");
        }
    }
    server.Await(Signal::Stop);
    for (std::size_t c = 0; c < fds.size(); ++c) {
        if (stalled[c])
            continue;
        const std::uint64_t got = counted[c] / unit;
        r.minClientMessages = r.healthy == 0 ? got : std::min(r.minClientMessages, got);
        ++r.healthy;
        r.messages += got;
        r.bytes += got * p.size;
    }
    for (std::size_t c = 0; c < fds.size(); ++c)
        if (!stalled[c])
            close(fds[c]);
    server.Send(Signal::Done);
    return r;
}

}  // namespace

Peer<SlowViewers> LibViewers(bool packets)
{
    if (packets)
        return {"CListenSocket2", ServerRole<PacketTcp>,
                [](const SlowViewers& p, RoleLinks& l) { return ViewersRole(p, l, true); }};
    return {"CListenSocket", ServerRole<FramedTcp>,
            [](const SlowViewers& p, RoleLinks& l) { return ViewersRole(p, l, false); }};
}

}  // namespace sockbench
