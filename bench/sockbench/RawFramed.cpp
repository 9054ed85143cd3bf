// The raw framed peers. raw-2send is the floor: plain sockets doing what the wire design
// asks and no more (TCP_NODELAY, the header in its own send held back with MSG_MORE, the
// body from the caller's memory in sends of at most 1 MiB; one read of 4096 bytes per
// readiness, frames delivered in place). raw-writev is the loopback ceiling without
// batching: one gather send per frame, blocking reads of 64 KiB.

#include "Peers.h"
#include "RawSockets.h"

#include <memory>
#include <vector>

namespace sockbench {

namespace {

constexpr std::size_t kDesignRead = 4096;
constexpr std::size_t kCeilingRead = 65536;

RunResult OneWayReceiver(const OneWay& p, RoleLinks& links, bool twoSends)
{
    NameThread(twoSends ? "raw2-rx" : "rawv-rx");
    Tally tally(p.warm, p.warm + p.count, p.size, &links.Other());
    std::uint16_t port = 0;
    const int listenFd = RawListen(port);
    links.Other().Send(Signal::Port, port);
    const int fd = RawAccept(listenFd);
    FrameStream stream(p.size, twoSends ? kDesignRead : kCeilingRead);
    Drain("raw", fd, stream, tally, twoSends);
    close(fd);
    close(listenFd);
    return tally.Result(p.count, p.count * p.size);
}

RunResult OneWaySender(const OneWay& p, RoleLinks& links, bool twoSends)
{
    NameThread(twoSends ? "raw2-tx" : "rawv-tx");
    const int fd = RawConnect(std::uint16_t(links.Other().Await(Signal::Port)));
    RunResult r =
        SendWarmThenTimed(links.Other(), p.warm, p.size, p.count, p.size, [&](std::uint32_t size) {
            if (twoSends)
                SendFrameTwoCalls(fd, Payload(), size, kDataType);
            else
                SendFrameGather(fd, Payload(), size, kDataType);
        });
    close(fd);
    return r;
}

// One side of a round trip: sends a frame, then reads until a whole frame is back.
class RoundTripper {
public:
    RoundTripper(int fd, std::uint32_t size, bool twoSends)
        : m_fd(fd),
          m_size(size),
          m_twoSends(twoSends),
          m_stream(size, twoSends ? kDesignRead : kCeilingRead)
    {
        if (twoSends)
            m_poller.Add(fd, 0);
    }
    void Send(const std::uint8_t* data)
    {
        if (m_twoSends)
            SendFrameTwoCalls(m_fd, data, m_size, kDataType);
        else
            SendFrameGather(m_fd, data, m_size, kDataType);
    }
    // Waits for the next whole frame; false when the peer has closed.
    bool Receive()
    {
        bool got = false;
        epoll_event ready[1];
        auto onFrame = [&](std::uint32_t len, const std::uint8_t*, std::uint16_t) {
            if (len != m_size)
                Abandon("raw ping: wrong length");
            got = true;
        };
        while (!got) {
            if (m_twoSends && m_poller.Wait(ready, 1, 1000) <= 0)
                continue;
            if (m_stream.ReadOnce(m_fd, onFrame) <= 0)
                return false;
        }
        return true;
    }

private:
    int m_fd;
    std::uint32_t m_size;
    bool m_twoSends;
    FrameStream m_stream;
    Poller m_poller;
};

RunResult EchoServer(const PingPong& p, RoleLinks& links, bool twoSends)
{
    NameThread("raw-server");
    Tally tally(p.warm, p.warm + p.count, p.size, nullptr);
    std::uint16_t port = 0;
    const int listenFd = RawListen(port);
    links.Other().Send(Signal::Port, port);
    const int fd = RawAccept(listenFd);
    RoundTripper side(fd, p.size, twoSends);
    while (side.Receive()) {
        side.Send(Payload());
        tally.Add(p.size);
    }
    close(fd);
    close(listenFd);
    return EchoResult(links.Other(), tally);
}

RunResult PingSender(const PingPong& p, RoleLinks& links, bool twoSends)
{
    NameThread("raw-client");
    const int fd = RawConnect(std::uint16_t(links.Other().Await(Signal::Port)));
    RoundTripper side(fd, p.size, twoSends);
    RunResult r = TimedRoundTrips(links.Other(), p.warm, p.count, p.size, [&] {
        side.Send(Payload());
        if (!side.Receive())
            Abandon("raw ping: the server went away");
    });
    close(fd);
    return r;
}

// Fan-out: header and body in two sends to each connection in turn.
RunResult FanOutServer(const FanOut& p, RoleLinks& links)
{
    NameThread("raw-tx");
    std::uint16_t port = 0;
    const int listenFd = RawListen(port);
    links.Other().Send(Signal::Port, port);
    std::vector<int> fds;
    for (int i = 0; i < p.clients; ++i)
        fds.push_back(RawAccept(listenFd));
    RunResult r =
        SendWarmThenTimed(links.Other(), p.warm, p.size, p.count, p.size, [&](std::uint32_t size) {
            for (int fd : fds)
                SendFrameTwoCalls(fd, Payload(), size, 0);
        });
    for (int fd : fds)
        close(fd);
    close(listenFd);
    return r;
}

// One receiving thread reads 4096 bytes from each ready connection per wake-up.
RunResult FanOutClients(const FanOut& p, RoleLinks& links)
{
    NameThread("raw-rx");
    const std::size_t n = std::size_t(p.clients);
    Tally tally(n * p.warm, n * (p.warm + p.count), p.size, &links.Other());
    const std::uint16_t port = std::uint16_t(links.Other().Await(Signal::Port));
    std::vector<int> fds;
    std::vector<std::unique_ptr<FrameStream>> streams;
    Poller poller;
    for (std::size_t i = 0; i < n; ++i) {
        fds.push_back(RawConnect(port));
        streams.emplace_back(new FrameStream(p.size, kDesignRead));
        poller.Add(fds.back(), i);
    }
    std::vector<epoll_event> ready(256);
    auto onFrame = [&](std::uint32_t len, const std::uint8_t*, std::uint16_t) { tally.Add(len); };
    while (tally.Count() < tally.Total()) {
        const int k = poller.Wait(ready.data(), int(ready.size()), 1000);
        for (int i = 0; i < k; ++i) {
            const std::size_t c = std::size_t(ready[std::size_t(i)].data.u64);
            if (streams[c]->ReadOnce(fds[c], onFrame) <= 0)
                Abandon("raw fan-out: a stream ended early");
        }
    }
    for (int fd : fds)
        close(fd);
    return tally.Result(n * p.count, n * p.count * p.size);
}

}  // namespace

Peer<OneWay> RawOneWay(bool twoSends)
{
    return {twoSends ? "raw-2send" : "raw-writev",
            [twoSends](const OneWay& p, RoleLinks& l) { return OneWayReceiver(p, l, twoSends); },
            [twoSends](const OneWay& p, RoleLinks& l) { return OneWaySender(p, l, twoSends); }};
}

Peer<PingPong> RawPingPong(bool twoSends)
{
    return {twoSends ? "raw-2send" : "raw-writev",
            [twoSends](const PingPong& p, RoleLinks& l) { return EchoServer(p, l, twoSends); },
            [twoSends](const PingPong& p, RoleLinks& l) { return PingSender(p, l, twoSends); }};
}

Peer<FanOut> RawFanOut() { return {"raw-2send", FanOutServer, FanOutClients}; }

}  // namespace sockbench
