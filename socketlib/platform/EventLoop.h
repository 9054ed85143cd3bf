#pragma once

#include <socketlib/platform/Export.h>

#include <functional>
#include <memory>

namespace socketlib {

class SocketRegistration;

// The notification loop of one thread: it stands in for the thread's message loop, through
// which the TCP sockets of that thread receive their notifications (OnReceive, OnAccept,
// OnClose, ...). A socket belongs to the loop of the thread that created or accepted it, and
// the host runs that loop. Each thread has at most one loop, made on first use; it owns its
// poller and wake-up descriptor and belongs to that thread.
//
// Notifications follow Winsock's re-enabling rules rather than raw readiness: after a read
// (or accept) notification the next one comes only once the socket has been read (or has
// accepted) and bytes (or connections) still wait; the close notification comes once, after
// the data that arrived before it has been offered. A handler may close or delete its own
// socket or any other.
class SOCKETLIB_API EventLoop {
public:
    // The calling thread's loop, made on first use. Not for use after the thread ends.
    static EventLoop& Current();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    // Dispatches notifications and posted work until Quit. Loop thread only.
    void Run();
    // Like Run, but returns after at most `milliseconds` as well. Returns true when it
    // ended because of Quit. Loop thread only.
    bool RunFor(int milliseconds);
    // One round: waits at most `timeoutMs` (0: does not wait, -1: no limit) for
    // notifications, then dispatches what is ready and what was posted. Loop thread only.
    void RunOnce(int timeoutMs);

    // Ends the current or next Run/RunFor. Safe to call from any thread.
    void Quit();
    // Runs `fn` on the loop's thread during a later round. Safe to call from any thread.
    void Post(std::function<void()> fn);

    bool IsInLoopThread() const;

    class Impl;

private:
    EventLoop();
    friend class SocketRegistration;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace socketlib
