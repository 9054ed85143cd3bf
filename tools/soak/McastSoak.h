#pragma once

// The multicast part of the soak: a packet sender (half of its messages through its send
// thread) and a framed sender, each with a receiver in the same group, one message in
// flight at a time, every message checked byte for byte on arrival. It sends datagrams, so
// it runs only inside a network namespace of its own.

#include "Payload.h"
#include "SoakStats.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace soak {

struct McastOptions {
    std::chrono::steady_clock::time_point end;
    std::uint64_t seed = 1;
    std::size_t largest = 8u << 20;  // of a packet message; a framed one fits one datagram
    SizeMix mix;
};

class McastSoak {
public:
    virtual ~McastSoak() = default;
    virtual void Start() = 0;
    virtual void Join() = 0;
};

std::unique_ptr<McastSoak> MakeMcastSoak(const McastOptions& options, KindStats& packetStats,
                                         KindStats& framedStats);

}  // namespace soak
