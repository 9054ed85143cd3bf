// The library's framed TCP endpoints in W1 (one way), W2 (round trips) and W3 (fan-out):
// CTcpSocket clients, and connections accepted by a CListenSocket, each on the thread whose
// loop delivers its notifications.

#include "LibSupport.h"
#include "Peers.h"

#include <memory>
#include <vector>

namespace sockbench {

namespace {

using socketlib::EventLoop;

// Sends every message back, counting them.
class EchoConnection : public CTcpSocket {
public:
    explicit EchoConnection(Tally& tally) : m_tally(tally) {}
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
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

void SendOne(CTcpSocket& client, std::uint32_t size)
{
    if (client.SendData(size, Payload(), kDataType) != int(size))
        Abandon("socketlib: SendData failed");
}

// The client end of a round trip: each reply is timed against its request, and the next
// request goes out from the handler.
class PingClient : public CTcpSocket {
public:
    explicit PingClient(const PingPong& p) : m_p(p) {}
    void Ping()
    {
        m_sentAt = NowNs();
        SendOne(*this, m_p.size);
    }
    int HandleData(DWORD dwDataLen, BYTE* /*pData*/, WORD /*wDataType*/) override
    {
        const std::uint64_t now = NowNs();
        if (dwDataLen != m_p.size)
            Abandon("socketlib ping: wrong length");
        ++m_replies;
        if (m_replies > m_p.warm)
            m_histogram.Add(now - m_sentAt);
        if (m_replies == m_p.warm)
            m_span.Begin();
        if (m_replies == m_p.warm + m_p.count) {
            m_span.EndSends();
            m_result = RoundTripResult(m_span, now, m_p.count, m_p.size, m_histogram);
            m_done.Open();
            EventLoop::Current().Quit();
            return 1;
        }
        Ping();
        return 1;
    }
    Gate& Done() { return m_done; }
    const RunResult& Result() const { return m_result; }

private:
    const PingPong& m_p;
    Histogram m_histogram;
    SendSpan m_span;
    Gate m_done;
    RunResult m_result;
    std::uint64_t m_replies = 0;
    std::uint64_t m_sentAt = 0;
};

RunResult OneWayReceiver(const OneWay& p, RoleLinks& links)
{
    NameThread("lib-rx");
    return ReceiveCounted<CListenSocket, CTcpSocket>(p.warm, p.count, p.size, links);
}

RunResult OneWaySender(const OneWay& p, RoleLinks& links)
{
    NameThread("lib-tx");
    CTcpSocket client(0);
    Connect(client, UINT(links.Other().Await(Signal::Port)));
    return SendWarmThenTimed(links.Other(), p.warm, p.size, p.count, p.size,
                             [&](std::uint32_t size) { SendOne(client, size); });
}

RunResult EchoServer(const PingPong& p, RoleLinks& links)
{
    NameThread("lib-server");
    Tally tally(p.warm, p.warm + p.count, p.size, nullptr);
    auto listener =
        MakeListener<CListenSocket>([&]() -> CTcpSocket* { return new EchoConnection(tally); });
    links.Other().Send(Signal::Port, listener.Port());
    RunLoopUntil(tally.done);
    return EchoResult(links.Other(), tally);
}

RunResult PingSender(const PingPong& p, RoleLinks& links)
{
    NameThread("lib-client");
    PingClient ping(p);
    Connect(ping, UINT(links.Other().Await(Signal::Port)));
    ping.Ping();
    RunLoopUntil(ping.Done());
    links.Other().Send(Signal::Done);
    return ping.Result();
}

RunResult FanOutServer(const FanOut& p, RoleLinks& links)
{
    NameThread("lib-tx");
    const std::uint64_t n = std::uint64_t(p.clients);
    auto listener = MakeListener<CListenSocket>([]() -> CTcpSocket* { return new CTcpSocket; });
    links.Other().Send(Signal::Port, listener.Port());
    EventLoop& loop = EventLoop::Current();
    const std::uint64_t start = NowNs();
    while (std::uint64_t(listener.m_listClients.GetCount()) < n) {
        loop.RunOnce(100);
        if (NowNs() - start > 60000000000ull)
            Abandon("socketlib fan-out: clients were not accepted");
    }
    return SendWarmThenTimed(links.Other(), p.warm, p.size, p.count, p.size,
                             [&](std::uint32_t size) {
                                 if (listener.SendDataAllClient(size, Payload()) != int(size))
                                     Abandon("socketlib fan-out: SendDataAllClient failed");
                             });
}

RunResult FanOutClients(const FanOut& p, RoleLinks& links)
{
    NameThread("lib-rx");
    const std::uint64_t n = std::uint64_t(p.clients);
    Tally tally(n * p.warm, n * (p.warm + p.count), p.size, &links.Other());
    const UINT port = UINT(links.Other().Await(Signal::Port));
    std::vector<std::unique_ptr<CountingConnection<CTcpSocket>>> clients;
    for (std::uint64_t i = 0; i < n; ++i) {
        clients.emplace_back(new CountingConnection<CTcpSocket>(tally));
        Connect(*clients.back(), port);
    }
    RunLoopUntil(tally.done);
    return tally.Result(n * p.count, n * p.count * p.size);
}

}  // namespace

Peer<OneWay> LibOneWay() { return {"socketlib", OneWayReceiver, OneWaySender}; }
Peer<PingPong> LibPingPong() { return {"socketlib", EchoServer, PingSender}; }
Peer<FanOut> LibFanOut() { return {"socketlib", FanOutServer, FanOutClients}; }

}  // namespace sockbench
