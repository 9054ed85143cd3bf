// W4: packet TCP. The library's CTcpSocket2 sends to a connection accepted by a
// CListenSocket2; the raw peer cuts messages by the same rule (packets of at most 2984 data
// bytes behind a 16-byte header, one gather send each) and reads at most one packet per
// readiness into a 96000-byte buffer. The paced raw peer sleeps 5 ms after every full
// packet, as the design asks of the library.

#include "LibSupport.h"
#include "Peers.h"
#include "RawSockets.h"

namespace sockbench {

namespace {

RunResult RawReceiver(const PacketRun& p, RoleLinks& links)
{
    NameThread("raw4-rx");
    Tally tally(p.warm, p.warm + p.count, p.size, &links.Other());
    std::uint16_t port = 0;
    const int listenFd = RawListen(port);
    links.Other().Send(Signal::Port, port);
    const int fd = RawAccept(listenFd);
    PacketStream stream;
    Drain("raw packet", fd, stream, tally, true);
    close(fd);
    close(listenFd);
    return tally.Result(p.count, p.count * p.size);
}

RunResult RawSender(const PacketRun& p, RoleLinks& links, bool paced)
{
    NameThread("raw4-tx");
    const int fd = RawConnect(std::uint16_t(links.Other().Await(Signal::Port)));
    RunResult r = SendWarmThenTimed(
        links.Other(), p.warm, p.warmSize, p.count, p.size,
        [&](std::uint32_t size) { SendPacketsRaw(fd, Payload(), size, kDataType, paced); });
    close(fd);
    return r;
}

RunResult LibReceiver(const PacketRun& p, RoleLinks& links)
{
    NameThread("lib4-rx");
    return ReceiveCounted<PacketTcp>(p.warm, p.count, p.size, links);
}

RunResult LibSender(const PacketRun& p, RoleLinks& links)
{
    NameThread("lib4-tx");
    CTcpSocket2 client;
    ConnectTo<PacketTcp>(client, UINT(links.Other().Await(Signal::Port)));
    return SendWarmThenTimed(links.Other(), p.warm, p.warmSize, p.count, p.size,
                             [&](std::uint32_t size) { SendOne<PacketTcp>(client, size); });
}

}  // namespace

Peer<PacketRun> LibPacket() { return {"socketlib", LibReceiver, LibSender}; }

Peer<PacketRun> RawPacket(bool paced)
{
    return {paced ? "raw-paced" : "raw-gather", RawReceiver,
            [paced](const PacketRun& p, RoleLinks& l) { return RawSender(p, l, paced); }};
}

}  // namespace sockbench
