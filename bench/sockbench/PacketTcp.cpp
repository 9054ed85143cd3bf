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

void SendMessage2(CTcpSocket2& client, std::uint32_t size)
{
    if (client.SendDataEx(size, Payload(), kDataType) != int(size))
        Abandon("socketlib: SendDataEx failed");
}

// The packetising rule, on a plain socket: under 2984 bytes one packet (split 0), otherwise
// full packets and a short last one (split 1), numbered 1 to the count.
void SendPacketsRaw(int fd, std::uint32_t size, bool paced)
{
    const std::uint8_t* data = Payload();
    std::uint8_t head[kPackHead];
    PackHead h{34, 0, kDataType, 1, 1, size, htonl(INADDR_LOOPBACK)};
    if (size < std::uint32_t(kPackMaxData)) {
        EncodePackHead(head, h);
        SendPairAll(fd, head, kPackHead, data, size);
        return;
    }
    const std::uint32_t full = size / kPackMaxData, rest = size % kPackMaxData;
    h.split = 1;
    h.count = std::uint16_t(full + (rest ? 1 : 0));
    for (std::uint32_t i = 0; i < h.count; ++i) {
        h.index = std::uint16_t(i + 1);
        h.len = i < full ? std::uint32_t(kPackMaxData) : rest;
        EncodePackHead(head, h);
        SendPairAll(fd, head, kPackHead, data + std::size_t(i) * kPackMaxData, h.len);
        if (paced && i < full) {
            const timespec pause{0, 5000000};
            nanosleep(&pause, nullptr);
        }
    }
}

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
    RunResult r = SendWarmThenTimed(links.Other(), p.warm, p.warmSize, p.count, p.size,
                                    [&](std::uint32_t size) { SendPacketsRaw(fd, size, paced); });
    close(fd);
    return r;
}

RunResult LibReceiver(const PacketRun& p, RoleLinks& links)
{
    NameThread("lib4-rx");
    return ReceiveCounted<CListenSocket2, CTcpSocket2>(p.warm, p.count, p.size, links);
}

RunResult LibSender(const PacketRun& p, RoleLinks& links)
{
    NameThread("lib4-tx");
    CTcpSocket2 client;
    if (!client.Create() || !client.Connect("127.0.0.1", UINT(links.Other().Await(Signal::Port))))
        Abandon("socketlib: packet connect failed");
    return SendWarmThenTimed(links.Other(), p.warm, p.warmSize, p.count, p.size,
                             [&](std::uint32_t size) { SendMessage2(client, size); });
}

}  // namespace

Peer<PacketRun> LibPacket() { return {"socketlib", LibReceiver, LibSender}; }

Peer<PacketRun> RawPacket(bool paced)
{
    return {paced ? "raw-paced" : "raw-gather", RawReceiver,
            [paced](const PacketRun& p, RoleLinks& l) { return RawSender(p, l, paced); }};
}

}  // namespace sockbench
