// W4: packet TCP. The library's CTcpSocket2 sends to a connection accepted by a
// CListenSocket2; the raw peer cuts messages by the same rule (packets of at most 2984 data
// bytes behind a 16-byte header, one gather send each) and reads at most one packet per
// readiness into a 96000-byte buffer. The paced raw peer sleeps 5 ms after every full
// packet, as the design asks of the library.

#include "LibSupport.h"
#include "Peers.h"
#include "RawSockets.h"

#include <future>
#include <thread>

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

RunResult RawPacketRun(const PacketRun& p, bool paced)
{
    Tally tally(p.warm, p.warm + p.count, p.size);
    Meter meter;
    std::uint16_t port = 0;
    const int listenFd = RawListen(port);
    std::thread rx([&] {
        NameThread("raw4-rx");
        const int fd = RawAccept(listenFd);
        PacketStream stream;
        Drain("raw packet", fd, stream, tally, true);
        close(fd);
    });
    std::thread tx([&] {
        NameThread("raw4-tx");
        const int fd = RawConnect(port);
        SendWarmThenTimed("raw packet", tally, meter, p.warm, p.warmSize, p.count, p.size,
                          [&](std::uint32_t size) { SendPacketsRaw(fd, size, paced); });
        close(fd);
    });
    AwaitOneWay("raw packet", tally, tx, rx);
    close(listenFd);
    return OneWayResult(tally, meter, p.count, p.count * p.size);
}

}  // namespace

RunResult LibPacket(const PacketRun& p)
{
    Tally tally(p.warm, p.warm + p.count, p.size);
    Meter meter;
    std::promise<UINT> port;
    std::thread rx([&] {
        NameThread("lib4-rx");
        auto listener = MakeListener<CListenSocket2>(
            [&]() -> CTcpSocket2* { return new CountingConnection<CTcpSocket2>(tally); });
        port.set_value(listener.Port());
        RunLoopUntil(tally.done);
    });
    const UINT listenPort = port.get_future().get();
    std::thread tx([&] {
        NameThread("lib4-tx");
        CTcpSocket2 client;
        if (!client.Create() || !client.Connect("127.0.0.1", listenPort))
            Abandon("socketlib: packet connect failed");
        SendWarmThenTimed("socketlib packet", tally, meter, p.warm, p.warmSize, p.count, p.size,
                          [&](std::uint32_t size) { SendMessage2(client, size); });
    });
    AwaitOneWay("socketlib packet", tally, tx, rx);
    return OneWayResult(tally, meter, p.count, p.count * p.size);
}

RunResult RawPacket(const PacketRun& p) { return RawPacketRun(p, false); }
RunResult RawPacketPaced(const PacketRun& p) { return RawPacketRun(p, true); }

}  // namespace sockbench
