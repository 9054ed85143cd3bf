// nng over TCP loopback: a pair0 socket at each end, one way and for round trips. Messages
// carry only their bytes; nng_send copies them into a message of its own, nng_recvmsg hands
// over nng's message, which is freed after use.

#include "Peers.h"

#include <nng/nng.h>
#include <nng/protocol/pair0/pair.h>

#include <string>
#include <thread>

namespace sockbench {

namespace {

void Check(int rc, const char* what)
{
    if (rc != 0)
        Abandon(std::string("nng ") + what + ": " + nng_strerror(rc));
}

// Two connected pair0 sockets: `listening` listens on 127.0.0.1 and a system-chosen port,
// `dialing` dials it and waits until connected.
struct Pair {
    nng_socket listening{}, dialing{};
    Pair()
    {
        Check(nng_pair0_open(&listening), "open");
        Check(nng_pair0_open(&dialing), "open");
        // No limit on a message's size (nng refuses more than 1 MiB by default).
        Check(nng_socket_set_size(listening, NNG_OPT_RECVMAXSZ, 0), "recv-size-max");
        Check(nng_socket_set_size(dialing, NNG_OPT_RECVMAXSZ, 0), "recv-size-max");
        nng_listener listener;
        Check(nng_listen(listening, "tcp://127.0.0.1:0", &listener, 0), "listen");
        int port = 0;
        Check(nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port), "bound port");
        const std::string url = "tcp://127.0.0.1:" + std::to_string(port);
        Check(nng_dial(dialing, url.c_str(), nullptr, 0), "dial");
    }
    ~Pair()
    {
        nng_close(dialing);
        nng_close(listening);
    }
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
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

}  // namespace

RunResult NngOneWay(const OneWay& p)
{
    Pair pair;
    Tally tally(p.warm, p.warm + p.count, p.size);
    Meter meter;
    std::thread rx([&] {
        NameThread("nng-rx");
        while (tally.Count() < tally.Total())
            tally.Add(ReceiveOne(pair.listening));
    });
    std::thread tx([&] {
        NameThread("nng-tx");
        SendWarmThenTimed("nng one-way", tally, meter, p.warm, p.size, p.count, p.size,
                          [&](std::uint32_t size) { SendOne(pair.dialing, Payload(), size); });
    });
    AwaitOneWay("nng one-way", tally, tx, rx);
    return OneWayResult(tally, meter, p.count, p.count * p.size);
}

RunResult NngPingPong(const PingPong& p)
{
    Pair pair;
    Meter meter;
    Histogram histogram;
    Tally serverTally(p.warm, p.warm + p.count, p.size);
    std::uint64_t tLast = 0;
    std::thread server([&] {
        NameThread("nng-server");
        while (serverTally.Count() < serverTally.Total()) {
            nng_msg* msg = nullptr;
            Check(nng_recvmsg(pair.listening, &msg, 0), "recvmsg");
            const std::size_t len = nng_msg_len(msg);
            // The request goes back as the reply: nng takes the message over.
            Check(nng_sendmsg(pair.listening, msg, 0), "sendmsg");
            serverTally.Add(len);
        }
    });
    std::thread client([&] {
        NameThread("nng-client");
        tLast = TimedRoundTrips(meter, histogram, p.warm, p.count, [&] {
            SendOne(pair.dialing, Payload(), p.size);
            if (ReceiveOne(pair.dialing) != p.size)
                Abandon("nng ping: wrong length");
        });
    });
    client.join();
    server.join();
    return RoundTripResult(serverTally, meter, tLast, p.count, p.size, histogram);
}

}  // namespace sockbench
