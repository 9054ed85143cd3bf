// The library's framed TCP endpoints in W1 (one way), W2 (round trips) and W3 (fan-out):
// CTcpSocket clients, and connections accepted by a CListenSocket, each on the thread whose
// loop delivers its notifications. Queued (socketlib-queued), every sending socket has a
// send queue (SetSendQueue) of QueueLimit bytes, and a sender waits on its loop for room
// before each message, so that none is dropped; 0, the blocking mode, never waits there.

#include "LibSupport.h"
#include "Peers.h"

#include <memory>
#include <vector>

namespace sockbench {

namespace {

using socketlib::EventLoop;

// The queue of a sending socket for messages of size bytes; 0 in the blocking mode.
DWORD QueueFor(std::uint32_t size, bool queued) { return queued ? QueueLimit(size + 8u) : 0; }

// Waits on the loop until the client's queue has room for a frame of size bytes.
void RoomFor(const CTcpSocket& client, std::uint32_t size, DWORD queue)
{
    RunLoopWhile([&] { return queue && client.GetSendQueueBytes() + size + 8u > queue; });
}

void Drain(const CTcpSocket& client)
{
    RunLoopWhile([&] { return client.GetSendQueueBytes() > 0; });
}

// Sends every message back, counting them.
class EchoConnection : public CTcpSocket {
public:
    EchoConnection(Tally& tally, DWORD queue) : m_tally(tally) { SetSendQueue(queue); }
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

// The client end of a round trip: each reply is timed against its request, and the next
// request goes out from the handler.
class PingClient : public CTcpSocket {
public:
    PingClient(const PingPong& p, DWORD queue) : m_p(p) { SetSendQueue(queue); }
    void Ping()
    {
        m_sentAt = NowNs();
        SendOne<FramedTcp>(*this, m_p.size);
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
    return ReceiveCounted<FramedTcp>(p.warm, p.count, p.size, links);
}

RunResult OneWaySender(const OneWay& p, RoleLinks& links, bool queued)
{
    NameThread(queued ? "libq-tx" : "lib-tx");
    CTcpSocket client(0);
    const DWORD queue = QueueFor(p.size, queued);
    client.SetSendQueue(queue);
    ConnectTo<FramedTcp>(client, UINT(links.Other().Await(Signal::Port)));
    return SendWarmThenTimed(
        links.Other(), p.warm, p.size, p.count, p.size,
        [&](std::uint32_t size) {
            RoomFor(client, size, queue);
            SendOne<FramedTcp>(client, size);
        },
        [&] { Drain(client); });
}

RunResult EchoServer(const PingPong& p, RoleLinks& links, bool queued)
{
    NameThread(queued ? "libq-server" : "lib-server");
    Tally tally(p.warm, p.warm + p.count, p.size, nullptr);
    const DWORD queue = QueueFor(p.size, queued);
    auto listener = MakeListener<CListenSocket>(
        [&]() -> CTcpSocket* { return new EchoConnection(tally, queue); });
    links.Other().Send(Signal::Port, listener.Port());
    RunLoopUntil(tally.done);
    return EchoResult(links.Other(), tally);
}

RunResult PingSender(const PingPong& p, RoleLinks& links, bool queued)
{
    NameThread(queued ? "libq-client" : "lib-client");
    PingClient ping(p, QueueFor(p.size, queued));
    ConnectTo<FramedTcp>(ping, UINT(links.Other().Await(Signal::Port)));
    ping.Ping();
    RunLoopUntil(ping.Done());
    links.Other().Send(Signal::Done);
    return ping.Result();
}

RunResult FanOutServer(const FanOut& p, RoleLinks& links, bool queued)
{
    NameThread(queued ? "libq-tx" : "lib-tx");
    const std::uint64_t n = std::uint64_t(p.clients);
    const DWORD queue = QueueFor(p.size, queued);
    auto listener = MakeListener<CListenSocket>([&]() -> CTcpSocket* {
        auto* client = new CTcpSocket;
        client->SetSendQueue(queue);
        return client;
    });
    links.Other().Send(Signal::Port, listener.Port());
    EventLoop& loop = EventLoop::Current();
    const std::uint64_t start = NowNs();
    while (std::uint64_t(listener.m_listClients.GetCount()) < n) {
        loop.RunOnce(100);
        if (NowNs() - start > 60000000000ull)
            Abandon("socketlib fan-out: clients were not accepted");
    }
    auto each = [&](auto&& f) { ForEachClient<CTcpSocket>(listener, f); };
    return SendWarmThenTimed(
        links.Other(), p.warm, p.size, p.count, p.size,
        [&](std::uint32_t size) {
            each([&](const CTcpSocket& client) { RoomFor(client, size, queue); });
            if (listener.SendDataAllClient(size, Payload()) != int(size))
                Abandon("socketlib fan-out: SendDataAllClient failed");
        },
        [&] { each([&](const CTcpSocket& client) { Drain(client); }); });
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
        ConnectTo<FramedTcp>(*clients.back(), port);
    }
    RunLoopUntil(tally.done);
    return tally.Result(n * p.count, n * p.count * p.size);
}

const char* NameOf(bool queued) { return queued ? "socketlib-queued" : "socketlib"; }

}  // namespace

Peer<OneWay> LibOneWay(bool queued)
{
    return {NameOf(queued), OneWayReceiver,
            [queued](const OneWay& p, RoleLinks& l) { return OneWaySender(p, l, queued); }};
}

Peer<PingPong> LibPingPong(bool queued)
{
    return {NameOf(queued),
            [queued](const PingPong& p, RoleLinks& l) { return EchoServer(p, l, queued); },
            [queued](const PingPong& p, RoleLinks& l) { return PingSender(p, l, queued); }};
}

Peer<FanOut> LibFanOut(bool queued)
{
    return {NameOf(queued),
            [queued](const FanOut& p, RoleLinks& l) { return FanOutServer(p, l, queued); },
            FanOutClients};
}

}  // namespace sockbench
