// ZeroMQ over TCP loopback: PUSH/PULL one way, REQ/REP for round trips. Messages carry
// only their bytes (ZeroMQ frames them itself). Messages of 64 KiB and more are sent
// without a copy (zmq_msg_init_data over the sender's buffer), smaller ones with zmq_send,
// each as ZeroMQ's own documentation advises.

#include "Peers.h"

#include <zmq.h>

#include <cstring>
#include <string>
#include <thread>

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

std::string BindLoopback(void* socket)
{
    // The wildcard lets the system pick a free port; the endpoint read back below holds the real
    // number for connect.
    Check(zmq_bind(socket, "tcp://127.0.0.1:*"), "bind");
    char endpoint[256];
    std::size_t len = sizeof endpoint;
    Check(zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &len), "last endpoint");
    return endpoint;
}

}  // namespace

RunResult ZmqOneWay(const OneWay& p)
{
    void* ctx = zmq_ctx_new();
    void* pull = zmq_socket(ctx, ZMQ_PULL);
    void* push = zmq_socket(ctx, ZMQ_PUSH);
    const int hwm = HighWaterMark(p.size);
    // High-water marks must be set before bind and connect to apply to those connections.
    SetInt(pull, ZMQ_RCVHWM, hwm);
    SetInt(push, ZMQ_SNDHWM, hwm);
    const std::string endpoint = BindLoopback(pull);
    Check(zmq_connect(push, endpoint.c_str()), "connect");

    Tally tally(p.warm, p.warm + p.count, p.size);
    Meter meter;
    // ZeroMQ sockets are not thread-safe: pull belongs to this thread and push to the sender until
    // both have finished.
    std::thread rx([&] {
        NameThread("zmq-rx");
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        while (tally.Count() < tally.Total())
            tally.Add(ReceiveOne(pull, msg));
        zmq_msg_close(&msg);
    });
    std::thread tx([&] {
        NameThread("zmq-tx");
        SendWarmThenTimed("zmq one-way", tally, meter, p.warm, p.size, p.count, p.size,
                          [&](std::uint32_t size) { SendOne(push, size); });
    });
    AwaitOneWay("zmq one-way", tally, tx, rx);
    RunResult r = OneWayResult(tally, meter, p.count, p.count * p.size);
    // Dropping unsent messages keeps zmq_ctx_term from waiting for them; it also needs both
    // sockets closed first.
    SetInt(push, ZMQ_LINGER, 0);
    zmq_close(push);
    zmq_close(pull);
    zmq_ctx_term(ctx);
    return r;
}

RunResult ZmqPingPong(const PingPong& p)
{
    void* ctx = zmq_ctx_new();
    void* rep = zmq_socket(ctx, ZMQ_REP);
    void* req = zmq_socket(ctx, ZMQ_REQ);
    const std::string endpoint = BindLoopback(rep);
    Check(zmq_connect(req, endpoint.c_str()), "connect");

    Meter meter;
    Histogram histogram;
    Tally serverTally(p.warm, p.warm + p.count, p.size);
    std::uint64_t tLast = 0;
    std::thread server([&] {
        NameThread("zmq-server");
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        while (serverTally.Count() < serverTally.Total()) {
            const std::uint64_t len = ReceiveOne(rep, msg);
            // REP must answer each request before receiving again. The reply has the request's
            // length but carries Payload() bytes, not an echo.
            SendOne(rep, std::uint32_t(len));
            serverTally.Add(len);
        }
        zmq_msg_close(&msg);
    });
    std::thread client([&] {
        NameThread("zmq-client");
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        tLast = TimedRoundTrips(meter, histogram, p.warm, p.count, [&] {
            SendOne(req, p.size);
            if (ReceiveOne(req, msg) != p.size)
                Abandon("zmq ping: wrong length");
        });
        zmq_msg_close(&msg);
    });
    // Joining makes the client's write to tLast visible here without a lock.
    client.join();
    server.join();
    RunResult r = RoundTripResult(serverTally, meter, tLast, p.count, p.size, histogram);
    SetInt(req, ZMQ_LINGER, 0);
    SetInt(rep, ZMQ_LINGER, 0);
    zmq_close(req);
    zmq_close(rep);
    zmq_ctx_term(ctx);
    return r;
}

}  // namespace sockbench
