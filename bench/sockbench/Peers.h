#pragma once

// The contenders of every workload. Each run function sets up its own connection(s) on
// loopback, sends a warm-up, measures the timed phase and tears everything down again, so
// that runs of different peers can be interleaved freely.

#include "Measure.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sockbench {

// The parameters of each workload travel to the roles' processes as their fields, in
// order (Fields), and say how many roles beside role 0 a run has (OtherRoles).

// W1: count timed messages of size bytes, one way, after warm messages.
struct OneWay {
    std::uint32_t size;
    std::uint64_t count;
    std::uint64_t warm;
    template <class F>
    void Fields(F&& f)
    {
        f(size), f(count), f(warm);
    }
    int OtherRoles() const { return 1; }
};

// W2: count timed round trips of size-byte messages after warm ones.
struct PingPong {
    std::uint32_t size;
    std::uint64_t count;
    std::uint64_t warm;
    template <class F>
    void Fields(F&& f)
    {
        f(size), f(count), f(warm);
    }
    int OtherRoles() const { return 1; }
};

// W3: count timed messages of size bytes, each sent to every one of clients connections.
struct FanOut {
    std::uint32_t size;
    std::uint64_t count;
    std::uint64_t warm;
    int clients;
    template <class F>
    void Fields(F&& f)
    {
        f(size), f(count), f(warm), f(clients);
    }
    int OtherRoles() const { return 1; }
};

// W4: packet TCP, count timed messages of size bytes after warm ones of warmSize bytes
// (short, for the paced sizes, so that the warm-up takes no pauses).
struct PacketRun {
    std::uint32_t size;
    std::uint64_t count;
    std::uint64_t warm;
    std::uint32_t warmSize;
    template <class F>
    void Fields(F&& f)
    {
        f(size), f(count), f(warm), f(warmSize);
    }
    int OtherRoles() const { return 1; }
};

// W7: connections to one listener thread, made by clients spread over processes client
// processes; each client sends one size-byte message, then the listener fans out count
// messages of size bytes to every connection.
struct Scale {
    int connections;
    int processes;
    std::uint64_t count;
    std::uint32_t size;
    template <class F>
    void Fields(F&& f)
    {
        f(connections), f(processes), f(count), f(size);
    }
    int OtherRoles() const { return processes; }
};

// W6: one listener fans out size-byte messages for millis milliseconds to clients viewers,
// stalled of which never read, spread over processes viewer processes; queueBytes 0 is the
// blocking mode, otherwise each client's send queue limit.
struct SlowViewers {
    int clients;
    int stalled;
    int processes;
    std::uint32_t size;
    std::uint32_t millis;
    std::uint32_t queueBytes;
    template <class F>
    void Fields(F&& f)
    {
        f(clients), f(stalled), f(processes), f(size), f(millis), f(queueBytes);
    }
    int OtherRoles() const { return processes; }
};

// The bytes every sender sends from: large enough for the longest message, filled once.
const std::uint8_t* Payload();
constexpr std::uint32_t kPayloadSize = 8u << 20;
// The data type every framed and packet message carries.
constexpr std::uint16_t kDataType = 7;

// One contender of a workload: what its first role (the one that listens) and each of its
// other roles do. A role sets up its end, meets the others over its links, and returns its
// share of the figures.
template <class Params>
struct Peer {
    using Role = std::function<RunResult(const Params&, RoleLinks&)>;
    std::string name;
    Role first, other;
    // Share of the count that this peer sends of messages under 64 KiB (a peer many times
    // slower than the rest would otherwise take most of the time of the whole set).
    double smallScale = 1.0;
};

// Framed TCP: the library, the raw floor (two sends, 4096-byte reads per readiness), the
// raw ceiling (one gather send, 64 KiB blocking reads), and the message libraries. In W1
// and W4 the receiver listens; in W2 the echoing server; in W3 the fan-out server. The
// library's peers send through send queues when queued (socketlib-queued).
Peer<OneWay> LibOneWay(bool queued);
Peer<OneWay> RawOneWay(bool twoSends);
Peer<PingPong> LibPingPong(bool queued);
Peer<PingPong> RawPingPong(bool twoSends);
Peer<FanOut> LibFanOut(bool queued);
Peer<FanOut> RawFanOut();

#ifdef SOCKBENCH_HAVE_ZMQ
Peer<OneWay> ZmqOneWay();
Peer<PingPong> ZmqPingPong();
#endif
#ifdef SOCKBENCH_HAVE_NNG
Peer<OneWay> NngOneWay();
Peer<PingPong> NngPingPong();
#endif

// Packet TCP: the library and raw gather sends of each packet with reads of at most one
// packet per readiness. The paced raw peer sleeps 5 ms after every full packet.
Peer<PacketRun> LibPacket();
Peer<PacketRun> RawPacket(bool paced);

// W6: the library's two listeners; the viewers raw sockets, the same for both.
Peer<SlowViewers> LibViewers(bool packets);

// W7: the library's two listeners and a raw epoll server, their clients raw sockets spread
// over processes.
Peer<Scale> LibScale(bool packets);
Peer<Scale> RawScale();

}  // namespace sockbench
