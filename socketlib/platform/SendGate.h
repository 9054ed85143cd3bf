#pragma once

/// @file
/// socketlib::SendGate, which keeps a descriptor open while other threads send on it.

#include <socketlib/platform/Export.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace socketlib {

/// Lets the thread that owns a socket release its descriptor while other threads may be
/// sending on it. A send enters the gate before it touches the descriptor and leaves it
/// after; the owner shuts the gate before it closes the descriptor and, if sends are under
/// way, makes them fail (see CAsyncSocket::Close) and waits until they have left. So no
/// descriptor is closed under a send, and no send reaches a descriptor number that the system
/// has handed to another socket since. Entering and leaving cost one atomic operation each;
/// the lock is taken only when a shut gate has sends to wait for. Owns nothing but its state.
///
/// Thread safety: Enter and Leave from any thread; Open, Shut and WaitUntilIdle on the
/// owner's thread only.
class SOCKETLIB_API SendGate {
public:
    SendGate() = default;
    SendGate(const SendGate&) = delete;
    SendGate& operator=(const SendGate&) = delete;

    /// True when the gate is open: the caller may use the descriptor until it calls Leave.
    /// False when it is shut (there is no descriptor to send on); then no Leave follows.
    bool Enter()
    {
        if (m_state.load(std::memory_order_acquire) & kShut)
            return false;
        if (m_state.fetch_add(1, std::memory_order_acquire) & kShut) {
            Leave();
            return false;
        }
        return true;
    }
    /// Leaves the gate after a successful Enter: the descriptor is no longer used.
    void Leave()
    {
        if (m_state.fetch_sub(1, std::memory_order_acq_rel) == kShut + 1)
            NotifyIdle();
    }
    /// True while there is a descriptor to send on.
    bool IsOpen() const { return (m_state.load(std::memory_order_acquire) & kShut) == 0; }

    /// Opens the gate for a new descriptor.
    void Open() { m_state.fetch_and(~kShut, std::memory_order_release); }
    /// Shuts the gate: later Enters fail. True when sends are still under way.
    bool Shut() { return (m_state.fetch_or(kShut, std::memory_order_acq_rel) & ~kShut) != 0; }
    /// Waits until every send that entered before Shut has left.
    void WaitUntilIdle();

private:
    static constexpr unsigned kShut = 0x80000000u;
    void NotifyIdle();

    /// kShut while there is no descriptor to send on; the other bits count the sends inside.
    std::atomic<unsigned> m_state{kShut};
    std::mutex m_mutex;
    std::condition_variable m_idle;
};

/// Inside the gate for the length of a scope, if it was open.
class SendScope {
public:
    /// Enters gate, when it is open, until the scope ends.
    explicit SendScope(SendGate& gate) : m_gate(gate), m_bInside(gate.Enter()) {}
    ~SendScope()
    {
        if (m_bInside)
            m_gate.Leave();
    }
    SendScope(const SendScope&) = delete;
    SendScope& operator=(const SendScope&) = delete;
    /// True when the gate was open: the descriptor may be used in this scope.
    explicit operator bool() const { return m_bInside; }

private:
    SendGate& m_gate;
    const bool m_bInside;
};

}  // namespace socketlib
