// nng over TCP loopback: a pair0 socket at each end, one way and for round trips. Messages
// carry only their bytes; nng_send copies them into a message of its own, nng_recvmsg hands
// over nng's message, which is freed after use.

#include "Peers.h"

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>

#include <string>

namespace sockbench {

namespace {

void Check(int rc, const char* what)
{
    if (rc != 0)
        Abandon(std::string("nng ") + what + ": " + nng_strerror(rc));
}

// A pair0 socket that takes messages of any size (nng refuses more than 1 MiB by default).
class NngEnd {
public:
    NngEnd()
    {
        Check(nng_pair0_open(&m_socket), "open");
        Check(nng_socket_set_size(m_socket, NNG_OPT_RECVMAXSZ, 0), "recv-size-max");
    }
    ~NngEnd() { nng_close(m_socket); }
    NngEnd(const NngEnd&) = delete;
    NngEnd& operator=(const NngEnd&) = delete;
    nng_socket Socket() const { return m_socket; }
    // Listens on 127.0.0.1 and a system-chosen port, and returns the port.
    std::uint64_t ListenLoopback()
    {
        nng_listener listener;
        Check(nng_listen(m_socket, "tcp://127.0.0.1:0", &listener, 0), "listen");
        int port = 0;
        Check(nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port), "bound port");
        return std::uint64_t(port);
    }
    // Dials 127.0.0.1:port and waits until connected.
    void DialLoopback(std::uint64_t port)
    {
        const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
        Check(nng_dial(m_socket, url.c_str(), nullptr, 0), "dial");
    }

private:
    nng_socket m_socket{};
};

void SendOne(nng_socket s, const void* data, std::size_t size)
{
    Check(nng_send(s, const_cast<void*>(data), size, 0), "send");
}

std::size_t ReceiveOne(nng_socket s)
{
    nng_msg* msg = nullptr;
    Check(nng_recvmsg(s, &msg, 0), "recvmsg");
    const std::size_t len = nng_msg_len(msg);
    nng_msg_free(msg);
    return len;
}

RunResult OneWayReceiver(const OneWay& p, RoleLinks& links)
{
    NameThread("nng-rx");
    NngEnd end;
    links.Other().Send(Signal::Port, end.ListenLoopback());
    Tally tally(p.warm, p.warm + p.count, p.size, &links.Other());
    while (tally.Count() < tally.Total())
        tally.Add(ReceiveOne(end.Socket()));
    return tally.Result(p.count, p.count * p.size);
}

RunResult OneWaySender(const OneWay& p, RoleLinks& links)
{
    NameThread("nng-tx");
    NngEnd end;
    end.DialLoopback(links.Other().Await(Signal::Port));
    return SendWarmThenTimed(links.Other(), p.warm, p.size, p.count, p.size,
                             [&](std::uint32_t size) { SendOne(end.Socket(), Payload(), size); });
}

RunResult EchoServer(const PingPong& p, RoleLinks& links)
{
    NameThread("nng-server");
    NngEnd end;
    links.Other().Send(Signal::Port, end.ListenLoopback());
    Tally tally(p.warm, p.warm + p.count, p.size, nullptr);
    while (tally.Count() < tally.Total()) {
        nng_msg* msg = nullptr;
        Check(nng_recvmsg(end.Socket(), &msg, 0), "recvmsg");
        const std::size_t len = nng_msg_len(msg);
        // The request goes back as the reply: nng takes the message over.
        Check(nng_sendmsg(end.Socket(), msg, 0), "sendmsg");
        tally.Add(len);
    }
    return EchoResult(links.Other(), tally);
}

RunResult PingSender(const PingPong& p, RoleLinks& links)
{
    NameThread("nng-client");
    NngEnd end;
    end.DialLoopback(links.Other().Await(Signal::Port));
    return TimedRoundTrips(links.Other(), p.warm, p.count, p.size, [&] {
        SendOne(end.Socket(), Payload(), p.size);
        if (ReceiveOne(end.Socket()) != p.size)
            Abandon("nng ping: wrong length");
    });
}

}  // namespace

Peer<OneWay> NngOneWay() { return {"nng", OneWayReceiver, OneWaySender, 0.2}; }
Peer<PingPong> NngPingPong() { return {"nng", EchoServer, PingSender, 0.3}; }

}  // namespace sockbench
