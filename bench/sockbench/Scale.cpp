// W7: many connections on one listener thread. The clients are raw sockets, the same for
// every server, spread over a few processes: at the listener's word they connect their
// share as fast as they can (the burst), while the connections not yet accepted stay within
// the listener's accept queue (below); once every connection is accepted, they send one
// message on each connection, then count what the fan-out brings, reading 64 KiB per
// readiness so that they are not what limits it. The servers: the library's two listeners
// on their thread's loop, and a raw epoll server that accepts every pending connection per
// readiness and keeps 8 bytes per connection (its descriptor and a byte count) beside one
// shared read buffer.

#include "LibSupport.h"
#include "Peers.h"
#include "RawSockets.h"

#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace sockbench {

namespace {

// Every server's accept queue, as large as this system allows (its somaxconn).
constexpr int kBacklog = 4096;
// The burst keeps at most this many connections made and not yet accepted, over all client
// processes: a connection whose handshake ends at a full queue is dropped by the kernel and
// its client's connect retried a second later, which would time the kernel's retry, not the
// listener. The listener tells its clients its accepts every kAcceptWord of them; a client
// process of P makes its k-th connection only once k <= accepted / P + kBurstWindow / P.
constexpr std::uint64_t kBurstWindow = 3 * kBacklog / 4;
constexpr std::uint64_t kAcceptWord = 128;

// The descriptor limit raised to what the system allows, for thousands of connections.
void RaiseDescriptorLimit()
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The connections this network namespace's listeners have refused because their accept
// queue was full (TcpExt ListenOverflows); each costs its client a SYN resent a second later.
std::uint64_t ListenOverflows()
{
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows")
                return std::strtoull(value.c_str(), nullptr, 10);
    }
    return 0;
}

std::uint64_t Deadline() { return NowNs() + std::uint64_t(RunDeadline().count()) * 1000000u; }

// The calling thread's processor time in user space so far, as the system accounts it.
double ThreadUserNs()
{
    rusage use{};
    getrusage(RUSAGE_THREAD, &use);
    return double(use.ru_utime.tv_sec) * 1e9 + double(use.ru_utime.tv_usec) * 1e3;
}

// The listener's side, whatever the server (Server: Port, Pump(timeoutMs), Accepted,
// Received, SendAll(size)): the burst of connections, one message from each, the memory
// they hold then against heap0 and rssKb0 (taken before the first connection), the timed
// fan-out.
template <class Server>
RunResult Serve(const Scale& p, RoleLinks& links, Server& server, long long heap0, long rssKb0)
{
    const std::uint64_t n = std::uint64_t(p.connections);
    for (auto& l : links.links)
        l.Send(Signal::Port, server.Port());
    for (auto& l : links.links)
        l.Await(Signal::Ready);
    const std::uint64_t deadline = Deadline();
    const std::uint64_t overflows0 = ListenOverflows();
    CpuSpan acceptCpu;
    acceptCpu.Start();
    const std::uint64_t t0 = NowNs();
    for (auto& l : links.links)
        l.Send(Signal::Go);
    std::uint64_t told = 0;
    while (server.Accepted() < n) {
        server.Pump(100);
        if (server.Accepted() - told >= kAcceptWord) {
            told = server.Accepted();
            for (auto& l : links.links)
                l.Send(Signal::Accepted, told);
        }
        if (NowNs() > deadline)
            Abandon("scale: the connections were not all accepted");
    }
    const std::uint64_t accepted = NowNs() - t0;
    const std::uint64_t acceptCpuNs = acceptCpu.Stop();
    const std::uint64_t overflows = ListenOverflows() - overflows0;
    // Now each client sends its one message.
    for (auto& l : links.links)
        l.Send(Signal::Go);
    while (server.Received() < n) {
        server.Pump(100);
        if (NowNs() > deadline)
            Abandon("scale: the clients' messages did not all arrive");
    }
    const long long heap = tools::HeapInUse();
    const long rssKb = tools::ResidentKb();
    // One warm message to every connection, then the timed ones.
    server.SendAll(p.size);
    for (auto& l : links.links)
        l.Await(Signal::WarmedUp);
    SendSpan span;
    const double user0 = ThreadUserNs();
    span.Begin();
    for (std::uint64_t i = 0; i < p.count; ++i)
        server.SendAll(p.size);
    span.EndSends();
    const double userNs = ThreadUserNs() - user0;
    for (auto& l : links.links)
        l.Await(Signal::Done);
    RunResult r = span.Result();
    r.connections = n;
    r.acceptNs = accepted;
    r.acceptCpuNs = acceptCpuNs;
    r.txUserNs = userNs;
    r.listenOverflows = overflows;
    r.idleHeapBytes = heap - heap0;
    r.idleRssBytes = std::int64_t(rssKb - rssKb0) * 1024;
    return r;
}

// The clients' end of the connections once the server's connections are closed, so that
// the server, which closes first, keeps the closing state and the clients' ports are free.
void EndClients(RoleLinks& links)
{
    for (auto& l : links.links)
        l.Send(Signal::Stop);
}

// A connection of the library's listener that counts the messages it receives.
template <class Socket>
class IdleConnection : public Socket {
public:
    explicit IdleConnection(std::uint64_t& received) : m_received(received) {}
    int HandleData(DWORD /*dwDataLen*/, BYTE* /*pData*/, WORD /*wDataType*/) override
    {
        ++m_received;
        return 1;
    }

private:
    std::uint64_t& m_received;
};

template <class Family>
class LibServer {
    using Socket = typename Family::Connection;

public:
    LibServer()
        : m_listener([this]() -> Socket* { return new IdleConnection<Socket>(m_received); },
                     kBacklog)
    {
    }
    UINT Port() { return m_listener.Port(); }
    void Pump(int timeoutMs) { socketlib::EventLoop::Current().RunOnce(timeoutMs); }
    std::uint64_t Accepted() const { return std::uint64_t(m_listener.m_listClients.GetCount()); }
    std::uint64_t Received() const { return m_received; }
    void SendAll(std::uint32_t size)
    {
        // The packet listener takes its data as BYTE*; it only reads it.
        if (m_listener.SendDataAllClient(size, const_cast<BYTE*>(Payload())) != int(size))
            Abandon("socketlib scale: SendDataAllClient failed");
    }

private:
    std::uint64_t m_received = 0;
    Listener<typename Family::Listener, std::function<Socket*()>> m_listener;
};

template <class Family>
RunResult LibServerRole(const Scale& p, RoleLinks& links)
{
    NameThread("lib7-server");
    RaiseDescriptorLimit();
    RunResult r;
    {
        LibServer<Family> server;
        r = Serve(p, links, server, tools::HeapInUse(), tools::ResidentKb());
    }
    EndClients(links);
    return r;
}

// The raw floor of the listener: a level-triggered epoll set, every pending connection
// accepted per readiness, one read per ready connection, frames of two sends each.
class RawServer {
public:
    explicit RawServer(std::uint32_t unit) : m_unit(unit), m_buf(65536)
    {
        m_listenFd = RawListen(m_port, kBacklog);
        SetNonBlocking(m_listenFd);
        m_poller.Add(m_listenFd, kListenTag);
    }
    ~RawServer()
    {
        for (const Conn& c : m_conns)
            close(c.fd);
        close(m_listenFd);
    }
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;
    std::uint16_t Port() const { return m_port; }
    void Pump(int timeoutMs)
    {
        epoll_event ready[256];
        const int k = m_poller.Wait(ready, 256, timeoutMs);
        for (int i = 0; i < k; ++i) {
            const std::uint64_t tag = ready[i].data.u64;
            if (tag == kListenTag)
                AcceptAll();
            else
                ReadOnce(m_conns[std::size_t(tag)]);
        }
    }
    std::uint64_t Accepted() const { return m_conns.size(); }
    std::uint64_t Received() const { return m_received; }
    void SendAll(std::uint32_t size)
    {
        for (const Conn& c : m_conns)
            SendFrameTwoCalls(c.fd, Payload(), size, 0);
    }

private:
    static constexpr std::uint64_t kListenTag = ~0ull;
    struct Conn {
        int fd;
        std::uint32_t bytes;
    };
    void AcceptAll()
    {
        for (;;) {
            const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                Abandon(std::string("raw scale: accept: ") + std::strerror(errno));
            }
            SetNoDelay(fd);
            m_poller.Add(fd, m_conns.size());
            m_conns.push_back({fd, 0});
        }
    }
    void ReadOnce(Conn& c)
    {
        const ssize_t n = recv(c.fd, m_buf.data(), m_buf.size(), 0);
        if (n <= 0)
            Abandon("raw scale: a connection ended early");
        const std::uint32_t before = c.bytes / m_unit;
        c.bytes += std::uint32_t(n);
        m_received += c.bytes / m_unit - before;
    }
    const std::uint32_t m_unit;
    std::vector<std::uint8_t> m_buf;
    std::uint16_t m_port = 0;
    int m_listenFd = -1;
    Poller m_poller;
    std::vector<Conn> m_conns;
    std::uint64_t m_received = 0;
};

RunResult RawServerRole(const Scale& p, RoleLinks& links)
{
    NameThread("raw7-server");
    RaiseDescriptorLimit();
    RunResult r;
    {
        RawServer server(p.size + kFrameHead);
        r = Serve(p, links, server, tools::HeapInUse(), tools::ResidentKb());
    }
    EndClients(links);
    return r;
}

// One process of clients: its share of the connections, one message on each, then the
// fan-out counted by bytes (every message has the same length).
RunResult ClientsRole(const Scale& p, RoleLinks& links, bool packets)
{
    NameThread("scale-clients");
    RaiseDescriptorLimit();
    const std::size_t share = std::size_t(links.ShareOf(p.connections));
    const std::uint32_t unit = p.size + (packets ? kPackHead : kFrameHead);
    Link& server = links.Other();
    const std::uint16_t port = std::uint16_t(server.Await(Signal::Port));
    server.Send(Signal::Ready, share);
    server.Await(Signal::Go);
    const std::uint64_t processes = std::uint64_t(links.roles - 1);
    std::uint64_t accepted = 0;
    std::vector<int> fds;
    fds.reserve(share);
    for (std::size_t i = 0; i < share; ++i) {
        // Within the window: every process keeps to its part of it, so all of them together do.
        while (i + 1 > (accepted + kBurstWindow) / processes)
            accepted = server.Await(Signal::Accepted);
        fds.push_back(RawConnect(port));
    }
    server.AwaitPassing(Signal::Go, Signal::Accepted);
    Poller poller;
    for (std::size_t i = 0; i < share; ++i) {
        if (packets)
            SendPacketsRaw(fds[i], Payload(), p.size, kDataType, false);
        else
            SendFrameTwoCalls(fds[i], Payload(), p.size, kDataType);
        poller.Add(fds[i], i);
    }
    Tally tally(share, share * (1 + p.count), p.size, &server);
    std::vector<std::uint64_t> bytes(share, 0);
    std::vector<std::uint8_t> buf(65536);
    std::vector<epoll_event> ready(256);
    while (tally.Count() < tally.Total()) {
        const int k = poller.Wait(ready.data(), int(ready.size()), 1000);
        for (int i = 0; i < k; ++i) {
            const std::size_t c = std::size_t(ready[std::size_t(i)].data.u64);
            const ssize_t n = recv(fds[c], buf.data(), buf.size(), 0);
            if (n <= 0)
                Abandon("scale clients: a connection ended early");
            const std::uint64_t before = bytes[c] / unit;
            bytes[c] += std::uint64_t(n);
            for (std::uint64_t m = before; m < bytes[c] / unit; ++m)
                tally.Add(p.size);
        }
    }
    server.Await(Signal::Stop);
    for (int fd : fds)
        close(fd);
    return tally.Result(share * p.count, share * p.count * p.size);
}

}  // namespace

Peer<Scale> LibScale(bool packets)
{
    if (packets)
        return {"socketlib-packet", LibServerRole<PacketTcp>,
                [](const Scale& p, RoleLinks& l) { return ClientsRole(p, l, true); }};
    return {"socketlib", LibServerRole<FramedTcp>,
            [](const Scale& p, RoleLinks& l) { return ClientsRole(p, l, false); }};
}

Peer<Scale> RawScale()
{
    return {"raw-epoll", RawServerRole,
            [](const Scale& p, RoleLinks& l) { return ClientsRole(p, l, false); }};
}

}  // namespace sockbench
