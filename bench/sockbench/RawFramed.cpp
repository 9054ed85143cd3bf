// The raw framed peers. raw-2send is the floor: plain sockets doing what the wire design
// asks and no more (TCP_NODELAY, the header in its own send held back with MSG_MORE, the
// body from the caller's memory in sends of at most 1 MiB; one read of 4096 bytes per
// readiness, frames delivered in place). raw-writev is the loopback ceiling without
// batching: one gather send per frame, blocking reads of 64 KiB.

#include "Peers.h"
#include "RawSockets.h"

#include <memory>
#include <thread>

namespace sockbench {

namespace {

constexpr std::size_t kDesignRead = 4096;
constexpr std::size_t kCeilingRead = 65536;

RunResult RawOneWay(const OneWay& p, bool twoSends)
{
    Tally tally(p.warm, p.warm + p.count, p.size);
    Meter meter;
    std::uint16_t port = 0;
    const int listenFd = RawListen(port);
    std::thread rx([&] {
        NameThread("raw-rx");
        const int fd = RawAccept(listenFd);
        FrameStream stream(p.size, twoSends ? kDesignRead : kCeilingRead);
        Drain("raw", fd, stream, tally, twoSends);
        close(fd);
    });
    std::thread tx([&] {
        NameThread("raw-tx");
        const int fd = RawConnect(port);
        SendWarmThenTimed("raw one-way", tally, meter, p.warm, p.size, p.count, p.size,
                          [&](std::uint32_t size) {
                              if (twoSends)
                                  SendFrameTwoCalls(fd, Payload(), size, kDataType);
                              else
                                  SendFrameGather(fd, Payload(), size, kDataType);
                          });
        close(fd);
    });
    AwaitOneWay("raw one-way", tally, tx, rx);
    close(listenFd);
    return OneWayResult(tally, meter, p.count, p.count * p.size);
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

RunResult RawPingPong(const PingPong& p, bool twoSends)
{
    Meter meter;
    Histogram histogram;
    Tally serverTally(p.warm, p.warm + p.count, p.size);
    std::uint64_t tLast = 0;
    std::uint16_t port = 0;
    const int listenFd = RawListen(port);
    std::thread server([&] {
        NameThread("raw-server");
        const int fd = RawAccept(listenFd);
        RoundTripper side(fd, p.size, twoSends);
        while (side.Receive()) {
            side.Send(Payload());
            serverTally.Add(p.size);
        }
        close(fd);
    });
    std::thread client([&] {
        NameThread("raw-client");
        const int fd = RawConnect(port);
        RoundTripper side(fd, p.size, twoSends);
        tLast = TimedRoundTrips(meter, histogram, p.warm, p.count, [&] {
            side.Send(Payload());
            if (!side.Receive())
                Abandon("raw ping: the server went away");
        });
        close(fd);
    });
    client.join();
    server.join();
    close(listenFd);
    return RoundTripResult(serverTally, meter, tLast, p.count, p.size, histogram);
}

}  // namespace

RunResult Raw2SendOneWay(const OneWay& p) { return RawOneWay(p, true); }
RunResult RawWritevOneWay(const OneWay& p) { return RawOneWay(p, false); }
RunResult Raw2SendPingPong(const PingPong& p) { return RawPingPong(p, true); }
RunResult RawWritevPingPong(const PingPong& p) { return RawPingPong(p, false); }

// Fan-out: header and body in two sends to each connection in turn; one receiving thread
// reads 4096 bytes from each ready connection per wake-up.
RunResult RawFanOut(const FanOut& p)
{
    const std::size_t n = std::size_t(p.clients);
    Tally tally(n * p.warm, n * (p.warm + p.count), p.size);
    Meter meter;
    Gate connected;
    std::uint16_t port = 0;
    const int listenFd = RawListen(port);
    std::thread rx([&] {
        NameThread("raw-rx");
        std::vector<int> fds;
        std::vector<std::unique_ptr<FrameStream>> streams;
        Poller poller;
        for (std::size_t i = 0; i < n; ++i) {
            fds.push_back(RawConnect(port));
            streams.emplace_back(new FrameStream(p.size, kDesignRead));
            poller.Add(fds.back(), i);
        }
        connected.Open();
        std::vector<epoll_event> ready(256);
        auto onFrame = [&](std::uint32_t len, const std::uint8_t*, std::uint16_t) {
            tally.Add(len);
        };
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
    });
    std::thread tx([&] {
        NameThread("raw-tx");
        std::vector<int> fds;
        for (std::size_t i = 0; i < n; ++i)
            fds.push_back(RawAccept(listenFd));
        connected.Wait(RunDeadline());
        SendWarmThenTimed("raw fan-out", tally, meter, p.warm, p.size, p.count, p.size,
                          [&](std::uint32_t size) {
                              for (int fd : fds)
                                  SendFrameTwoCalls(fd, Payload(), size, 0);
                          });
        for (int fd : fds)
            close(fd);
    });
    AwaitOneWay("raw fan-out", tally, tx, rx);
    close(listenFd);
    return OneWayResult(tally, meter, n * p.count, n * p.count * p.size);
}

}  // namespace sockbench
