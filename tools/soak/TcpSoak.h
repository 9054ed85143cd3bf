#pragma once

// The TCP part of the soak, for one family (framed or packet): two listeners on a loop
// thread of their own whose clients echo every message, steady connections that exchange
// messages for the whole run, and churning connections that connect, exchange a few
// messages and close, at a bounded rate. One listener keeps every client it accepts (as the
// library does unless told otherwise); the other deletes its closed clients at every accept
// (RemoveClosedClients). The steady and churning connections are shared out between the
// two. Every echo is checked byte for byte, data type included. Beside them a broadcast: a
// listener whose clients have a send queue fans numbered messages out to viewers, one of
// which stops reading now and then (2 s, and until its queue
// drops, at most 10 s); the others must get every message, and the
// stalled one whole messages in order, missing exactly those its queue counted dropped.

#include "Payload.h"
#include "SoakStats.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace soak {

struct TcpOptions {
    std::chrono::steady_clock::time_point end;
    std::uint64_t seed = 1;
    int steadyWorkers = 2;
    int churnWorkers = 2;
    double churnPerSecond = 2;  // new connections a second, all churn workers together
    int maxChurned = 2000;      // and no more than this many over the run
    std::size_t largest = 8u << 20;
    SizeMix mix;
};

class TcpSoak {
public:
    virtual ~TcpSoak() = default;
    // Starts the workers; they stop by themselves at options.end.
    virtual void Start() = 0;
    virtual void Join() = 0;
    // Clients listed by the keeping listener (kept true) or by the removing one.
    virtual int ListedClients(bool kept) const = 0;
    // Clients accepted over the run by that listener.
    virtual int AcceptedClients(bool kept) const = 0;
    // Destroys that listener, and with it every client it lists.
    virtual void CloseListener(bool kept) = 0;
};

std::unique_ptr<TcpSoak> MakeFramedTcpSoak(const TcpOptions& options, KindStats& stats);
std::unique_ptr<TcpSoak> MakePacketTcpSoak(const TcpOptions& options, KindStats& stats);

}  // namespace soak
