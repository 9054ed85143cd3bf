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

// W1: count timed messages of size bytes, one way, after warm messages.
struct OneWay {
    std::uint32_t size;
    std::uint64_t count;
    std::uint64_t warm;
};

// W2: count timed round trips of size-byte messages after warm ones.
struct PingPong {
    std::uint32_t size;
    std::uint64_t count;
    std::uint64_t warm;
};

// W3: count timed messages of size bytes, each sent to every one of clients connections.
struct FanOut {
    std::uint32_t size;
    std::uint64_t count;
    std::uint64_t warm;
    int clients;
};

// W4: packet TCP, count timed messages of size bytes after warm ones of warmSize bytes
// (short, for the paced sizes, so that the warm-up takes no pauses).
struct PacketRun {
    std::uint32_t size;
    std::uint64_t count;
    std::uint64_t warm;
    std::uint32_t warmSize;
};

// The bytes every sender sends from: large enough for the longest message, filled once.
const std::uint8_t* Payload();
constexpr std::uint32_t kPayloadSize = 8u << 20;
// The data type every framed and packet message carries.
constexpr std::uint16_t kDataType = 7;

template <class Params>
struct Peer {
    std::string name;
    std::function<RunResult(const Params&)> run;
    // Share of the count that this peer sends of messages under 64 KiB (a peer many times
    // slower than the rest would otherwise take most of the time of the whole set).
    double smallScale = 1.0;
};

// Framed TCP: the library, the raw floor (two sends, 4096-byte reads per readiness), the
// raw ceiling (one gather send, 64 KiB blocking reads), and the message libraries.
RunResult LibOneWay(const OneWay& p);
RunResult Raw2SendOneWay(const OneWay& p);
RunResult RawWritevOneWay(const OneWay& p);
RunResult LibPingPong(const PingPong& p);
RunResult Raw2SendPingPong(const PingPong& p);
RunResult RawWritevPingPong(const PingPong& p);
RunResult LibFanOut(const FanOut& p);
RunResult RawFanOut(const FanOut& p);

#ifdef SOCKBENCH_HAVE_ZMQ
RunResult ZmqOneWay(const OneWay& p);
RunResult ZmqPingPong(const PingPong& p);
#endif
#ifdef SOCKBENCH_HAVE_NNG
RunResult NngOneWay(const OneWay& p);
RunResult NngPingPong(const PingPong& p);
#endif

// Packet TCP: the library and raw gather sends of each packet with reads of at most one
// packet per readiness. The paced variants sleep 5 ms after every full packet.
RunResult LibPacket(const PacketRun& p);
RunResult RawPacket(const PacketRun& p);
RunResult RawPacketPaced(const PacketRun& p);

}  // namespace sockbench
