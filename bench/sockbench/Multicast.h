#pragma once

// W5: multicast receive rates against a raw recvfrom loop. Runs only inside a network
// namespace of sockbench's own (see main.cpp).

#include "Peers.h"

namespace sockbench {

enum class McastKind { Packet3000, Packet1MiB, Frame3000 };

struct McastRun {
    McastKind kind;
    double mbps;             // offered rate; 0: as fast as the sender can
    std::uint64_t messages;  // messages offered
};

// One run with the library's receiver (library) or the raw loop.
RunResult RunMulticast(const McastRun& run, bool library);
const char* KindName(McastKind kind);

}  // namespace sockbench
