// ZeroMQ over TCP loopback: PUSH/PULL one way, REQ/REP for round trips. Messages carry
// only their bytes (ZeroMQ frames them itself). Messages of 64 KiB and more are sent
// without a copy (zmq_msg_init_data over the sender's buffer), smaller ones with zmq_send,
// each as ZeroMQ's own documentation advises. Each end has a context of its own.

#include "Peers.h"

#include <zmq.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace sockbench {

namespace {

constexpr std::uint32_t kZeroCopyFrom = 65536;

// Successful ZeroMQ sends and receives return a byte count, so only a negative value is an error.
// Abandon ends the process, so callers need no cleanup path.
void Check(int rc, const char* what)
{
    if (rc < 0)
        Abandon(std::string("zmq ") + what + ": " + zmq_strerror(zmq_errno()));
}

void SetInt(void* socket, int option, int value)
{
    Check(zmq_setsockopt(socket, option, &value, sizeof value), "setsockopt");
}

// Queues hold at most about 64 MiB of messages, and never fewer than 16 of them.
int HighWaterMark(std::uint32_t size)
{
    // Size 0 would divide by zero, so it takes the cap directly. 1 MiB gives 64 messages; 64 KiB
    // gives 1024, cut to 1000; 8 MiB gives 8, raised to 16.
    const std::uint64_t byBytes = size ? (64u << 20) / size : 1000;
    return int(std::max<std::uint64_t>(16, std::min<std::uint64_t>(1000, byBytes)));
}

void SendOne(void* socket, std::uint32_t size)
{
    if (size >= kZeroCopyFrom) {
        zmq_msg_t msg;
        // With no free function ZeroMQ leaves the buffer alone, and it may still read it after the
        // send returns. That holds because Payload() points to static bytes that are never changed
        // or freed.
        Check(zmq_msg_init_data(&msg, const_cast<std::uint8_t*>(Payload()), size, nullptr, nullptr),
              "msg_init_data");
        // A successful send takes over the message, so no zmq_msg_close follows.
        Check(zmq_msg_send(&msg, socket, 0), "msg_send");
    } else {
        Check(zmq_send(socket, Payload(), size, 0), "send");
    }
}

std::uint64_t ReceiveOne(void* socket, zmq_msg_t& msg)
{
    // Receiving releases the message's former content, so callers initialise one message, reuse it
    // for every receive and close it once.
    Check(zmq_msg_recv(&msg, socket, 0), "msg_recv");
    return zmq_msg_size(&msg);
}

// One socket of the given type in a context of its own, as a process of its own has.
class ZmqEnd {
public:
    explicit ZmqEnd(int type) : m_ctx(zmq_ctx_new()), m_socket(zmq_socket(m_ctx, type))
    {
        if (!m_socket)
            Abandon("zmq: no socket");
    }
    ~ZmqEnd()
    {
        SetInt(m_socket, ZMQ_LINGER, 0);
        zmq_close(m_socket);
        zmq_ctx_term(m_ctx);
    }
    ZmqEnd(const ZmqEnd&) = delete;
    ZmqEnd& operator=(const ZmqEnd&) = delete;
    void* Socket() const { return m_socket; }
    // Binds to 127.0.0.1 and a system-chosen port, and returns the port.
    std::uint64_t BindLoopback()
    {
        Check(zmq_bind(m_socket, "tcp://127.0.0.1:*"), "bind");
        char endpoint[256];
        std::size_t len = sizeof endpoint;
        Check(zmq_getsockopt(m_socket, ZMQ_LAST_ENDPOINT, endpoint, &len), "last endpoint");
        const char* colon = std::strrchr(endpoint, ':');
        return colon ? std::strtoull(colon + 1, nullptr, 10) : 0;
    }
    void ConnectLoopback(std::uint64_t port)
    {
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        Check(zmq_connect(m_socket, endpoint.c_str()), "connect");
    }

private:
    void* m_ctx;
    void* m_socket;
};

RunResult OneWayReceiver(const OneWay& p, RoleLinks& links)
{
    NameThread("zmq-rx");
    ZmqEnd pull(ZMQ_PULL);
    SetInt(pull.Socket(), ZMQ_RCVHWM, HighWaterMark(p.size));
    links.Other().Send(Signal::Port, pull.BindLoopback());
    Tally tally(p.warm, p.warm + p.count, p.size, &links.Other());
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    while (tally.Count() < tally.Total())
        tally.Add(ReceiveOne(pull.Socket(), msg));
    zmq_msg_close(&msg);
    return tally.Result(p.count, p.count * p.size);
}

RunResult OneWaySender(const OneWay& p, RoleLinks& links)
{
    NameThread("zmq-tx");
    ZmqEnd push(ZMQ_PUSH);
    SetInt(push.Socket(), ZMQ_SNDHWM, HighWaterMark(p.size));
    push.ConnectLoopback(links.Other().Await(Signal::Port));
    return SendWarmThenTimed(links.Other(), p.warm, p.size, p.count, p.size,
                             [&](std::uint32_t size) { SendOne(push.Socket(), size); });
}

RunResult EchoServer(const PingPong& p, RoleLinks& links)
{
    NameThread("zmq-server");
    ZmqEnd rep(ZMQ_REP);
    links.Other().Send(Signal::Port, rep.BindLoopback());
    Tally tally(p.warm, p.warm + p.count, p.size, nullptr);
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    while (tally.Count() < tally.Total()) {
        const std::uint64_t len = ReceiveOne(rep.Socket(), msg);
        SendOne(rep.Socket(), std::uint32_t(len));
        tally.Add(len);
    }
    zmq_msg_close(&msg);
    return EchoResult(links.Other(), tally);
}

RunResult PingSender(const PingPong& p, RoleLinks& links)
{
    NameThread("zmq-client");
    ZmqEnd req(ZMQ_REQ);
    req.ConnectLoopback(links.Other().Await(Signal::Port));
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    RunResult r = TimedRoundTrips(links.Other(), p.warm, p.count, p.size, [&] {
        SendOne(req.Socket(), p.size);
        if (ReceiveOne(req.Socket(), msg) != p.size)
            Abandon("zmq ping: wrong length");
    });
    zmq_msg_close(&msg);
    return r;
}

}  // namespace

Peer<OneWay> ZmqOneWay() { return {"zeromq", OneWayReceiver, OneWaySender}; }
Peer<PingPong> ZmqPingPong() { return {"zeromq", EchoServer, PingSender}; }

}  // namespace sockbench
