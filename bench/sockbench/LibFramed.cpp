// The library's framed TCP endpoints in W1 (one way), W2 (round trips) and W3 (fan-out):
// CTcpSocket clients, and connections accepted by a CListenSocket, each on the thread whose
// loop delivers its notifications.

#include "LibSupport.h"
#include "Peers.h"

#include <future>
#include <memory>
#include <thread>

namespace sockbench {

namespace {

using socketlib::EventLoop;

// Sends every message back, counting them.
class EchoConnection : public CTcpSocket {
public:
    explicit EchoConnection(Tally& tally) : m_tally(tally) {}
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        // Echoing before counting keeps each reply's send inside the processor time that Add
        // measures: the span starts after the last warm-up echo and stops after the last timed
        // one.
        if (SendData(dwDataLen, pData, wDataType) != int(dwDataLen))
            Abandon("socketlib echo: SendData failed");
        if (m_tally.Add(dwDataLen))
            EventLoop::Current().Quit();
        return 1;
    }

private:
    Tally& m_tally;
};

void Connect(CTcpSocket& client, UINT port)
{
    if (!client.Init(port, nullptr, "127.0.0.1"))
        Abandon("socketlib: connect failed");
}

// Any result other than the full size ends the program, so a short send never turns into a figure.
void SendOne(CTcpSocket& client, std::uint32_t size)
{
    if (client.SendData(size, Payload(), kDataType) != int(size))
        Abandon("socketlib: SendData failed");
}

// The client end of a round trip: each reply is timed against its request, and the next
// request goes out from the handler.
class PingClient : public CTcpSocket {
public:
    PingClient(const PingPong& p, Meter& meter, Histogram& histogram, Gate& done)
        : m_p(p),
          m_meter(meter),
          m_histogram(histogram),
          m_done(done)
    {
    }
    // m_sentAt holds one time stamp, so only one request may be outstanding. The first call comes
    // from LibPingPong, the later ones from HandleData.
    void Ping()
    {
        m_sentAt = NowNs();
        SendOne(*this, m_p.size);
    }
    int HandleData(DWORD dwDataLen, BYTE* /*pData*/, WORD /*wDataType*/) override
    {
        // Taken first, so that the handler's own work stays out of the measured round trip.
        const std::uint64_t now = NowNs();
        if (dwDataLen != m_p.size)
            Abandon("socketlib ping: wrong length");
        ++m_replies;
        if (m_replies > m_p.warm)
            m_histogram.Add(now - m_sentAt);
        // The last warm-up reply starts the clocks, just before Ping sends the first timed
        // request. With warm 2 and count 3, the meter begins at reply 2, replies 3 to 5 enter the
        // histogram, and reply 5 ends the run. Needs warm of at least 1, since the first reply is
        // already number 1.
        if (m_replies == m_p.warm) {
            m_cpu.Start();
            m_meter.Begin();
        }
        if (m_replies == m_p.warm + m_p.count) {
            m_meter.txCpuNs = m_cpu.Stop();
            m_tLast = now;
            // Both calls are needed: Quit makes Run return, and the open gate keeps RunLoopUntil
            // from entering it again.
            m_done.Open();
            EventLoop::Current().Quit();
            return 1;
        }
        Ping();
        return 1;
    }
    std::uint64_t LastTime() const { return m_tLast; }

private:
    const PingPong& m_p;
    Meter& m_meter;
    Histogram& m_histogram;
    Gate& m_done;
    // Reads the calling thread's clock, so Start and Stop must run on the same thread; both are
    // called from HandleData.
    CpuSpan m_cpu;
    std::uint64_t m_replies = 0;
    std::uint64_t m_sentAt = 0;
    std::uint64_t m_tLast = 0;
};

}  // namespace

RunResult LibOneWay(const OneWay& p)
{
    Tally tally(p.warm, p.warm + p.count, p.size);
    Meter meter;
    std::promise<UINT> port;
    std::thread rx([&] {
        NameThread("lib-rx");
        auto listener = MakeListener<CListenSocket>(
            [&]() -> CTcpSocket* { return new CountingConnection<CTcpSocket>(tally); });
        port.set_value(listener.Port());
        RunLoopUntil(tally.done);
    });
    // Blocks until the receiver has published its port, which it does only once the listener is
    // listening, so the client cannot connect too early.
    const UINT listenPort = port.get_future().get();
    std::thread tx([&] {
        NameThread("lib-tx");
        CTcpSocket client(0);
        Connect(client, listenPort);
        // Returns only after waiting for the last message, so the client object outlives the
        // delivery of what it sent.
        SendWarmThenTimed("socketlib one-way", tally, meter, p.warm, p.size, p.count, p.size,
                          [&](std::uint32_t size) { SendOne(client, size); });
    });
    AwaitOneWay("socketlib one-way", tally, tx, rx);
    return OneWayResult(tally, meter, p.count, p.count * p.size);
}

RunResult LibPingPong(const PingPong& p)
{
    Tally serverTally(p.warm, p.warm + p.count, p.size);
    Meter meter;
    Histogram histogram;
    Gate done;
    // Needs no atomic: the client thread writes it before ending, and it is read after the join.
    std::uint64_t tLast = 0;
    std::promise<UINT> port;
    std::thread server([&] {
        NameThread("lib-server");
        auto listener = MakeListener<CListenSocket>(
            [&]() -> CTcpSocket* { return new EchoConnection(serverTally); });
        port.set_value(listener.Port());
        RunLoopUntil(serverTally.done);
    });
    const UINT listenPort = port.get_future().get();
    std::thread client([&] {
        NameThread("lib-client");
        PingClient ping(p, meter, histogram, done);
        Connect(ping, listenPort);
        ping.Ping();
        RunLoopUntil(done);
        tLast = ping.LastTime();
    });
    if (!done.Wait(RunDeadline()))
        Abandon("socketlib ping-pong: the run did not finish");
    client.join();
    // The server echoes before it counts, so the last reply can be back while its tally is still
    // being finished. Joining makes the tally complete before it is read.
    server.join();
    return RoundTripResult(serverTally, meter, tLast, p.count, p.size, histogram);
}

RunResult LibFanOut(const FanOut& p)
{
    const std::uint64_t n = std::uint64_t(p.clients);
    // One tally counts the deliveries to all clients, which share the rx thread. With 10 clients,
    // warm 5 and count 100, the warm-up ends at delivery 50 and the run at 1050.
    Tally tally(n * p.warm, n * (p.warm + p.count), p.size);
    Meter meter;
    Gate connected;
    std::promise<UINT> port;
    std::thread tx([&] {
        NameThread("lib-tx");
        auto listener = MakeListener<CListenSocket>([]() -> CTcpSocket* { return new CTcpSocket; });
        port.set_value(listener.Port());
        EventLoop& loop = EventLoop::Current();
        const std::uint64_t start = NowNs();
        // Connections are accepted only while this thread's loop runs, so it is turned here, for
        // up to 60 seconds. Sending before all n are listed would leave the tally short of its
        // total.
        while (std::uint64_t(listener.m_listClients.GetCount()) < n) {
            loop.RunOnce(100);
            if (NowNs() - start > 60000000000ull)
                Abandon("socketlib fan-out: clients were not accepted");
        }
        connected.Wait(RunDeadline());
        SendWarmThenTimed("socketlib fan-out", tally, meter, p.warm, p.size, p.count, p.size,
                          [&](std::uint32_t size) {
                              // One call stands for n deliveries, hence the factor n in the tally
                              // and the result but not in the send counts.
                              if (listener.SendDataAllClient(size, Payload()) != int(size))
                                  Abandon("socketlib fan-out: SendDataAllClient failed");
                          });
    });
    const UINT listenPort = port.get_future().get();
    std::thread rx([&] {
        NameThread("lib-rx");
        std::vector<std::unique_ptr<CountingConnection<CTcpSocket>>> clients;
        for (std::uint64_t i = 0; i < n; ++i) {
            clients.emplace_back(new CountingConnection<CTcpSocket>(tally));
            Connect(*clients.back(), listenPort);
        }
        connected.Open();
        RunLoopUntil(tally.done);
    });
    AwaitOneWay("socketlib fan-out", tally, tx, rx);
    return OneWayResult(tally, meter, n * p.count, n * p.count * p.size);
}

}  // namespace sockbench
