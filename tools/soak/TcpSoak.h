#pragma once

// The TCP part of the soak, for one family (framed or packet): a listener on a loop thread
// of its own whose clients echo every message, steady connections that exchange messages
// for the whole run, and churning connections that connect, exchange a few messages and
// close, at a bounded rate. Every echo is checked byte for byte, data type included.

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
    // Clients that the listener has accepted and keeps (it never lets one go).
    virtual int KeptClients() const = 0;
    // Destroys the listener, and with it every client it kept.
    virtual void CloseListener() = 0;
};

std::unique_ptr<TcpSoak> MakeFramedTcpSoak(const TcpOptions& options, KindStats& stats);
std::unique_ptr<TcpSoak> MakePacketTcpSoak(const TcpOptions& options, KindStats& stats);

}  // namespace soak
