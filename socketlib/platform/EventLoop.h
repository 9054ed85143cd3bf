#pragma once

/// @file
/// socketlib::EventLoop, the notification loop of a thread.

#include <socketlib/platform/Export.h>

#include <functional>
#include <memory>

namespace socketlib {

namespace platform {
class SocketRegistry;
class TimerQueue;
}  // namespace platform

/// The notification loop of one thread: it stands in for the thread's message loop, through
/// which the TCP sockets of that thread receive their notifications (OnReceive, OnAccept,
/// OnClose, ...). A socket belongs to the loop of the thread that created or accepted it, and
/// the host runs that loop. Each thread has at most one loop, made on first use; it owns its
/// poller and wake-up descriptor and belongs to that thread.
///
/// Notifications follow Winsock's re-enabling rules rather than raw readiness: after a read
/// (or accept) notification the next one comes only once the socket has been read (or has
/// accepted) and bytes (or connections) still wait; the write notification comes once a
/// connection is made and again only after a send that would have blocked; the close
/// notification comes once, after the data that arrived before it has been offered, and then
/// the socket is no longer watched; an endpoint that gives back its descriptor when its
/// connection ends is closed right after the close handler has returned. A handler may close
/// or delete its own socket or any other.
///
/// A loop lives until its thread ends. Sockets still open then keep their descriptors but get
/// no more notifications (GetLoop returns null); they may still be closed or destroyed.
class SOCKETLIB_API EventLoop {
public:
    /// The calling thread's loop, made on first use. Not for use after the thread ends.
    static EventLoop& Current();

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop();

    /// Dispatches notifications and posted work until Quit. Loop thread only.
    void Run();
    /// Like Run, but returns after at most `milliseconds` as well (one round at least).
    /// Returns true when it ended because of Quit. Loop thread only.
    bool RunFor(int milliseconds);
    /// One round: waits at most `timeoutMs` (0: does not wait, -1: no limit) for
    /// notifications, then dispatches what is ready and what was posted. It does not look at
    /// Quit. Loop thread only; a handler or posted work may call it (a nested round).
    void RunOnce(int timeoutMs);

    /// Ends the Run or RunFor that is running, or else the next one to start, which then
    /// returns at once: each Quit ends one Run or RunFor. Safe to call from any thread while
    /// the loop exists.
    void Quit();
    /// Runs `fn` on the loop's thread, in the order posted, at the end of the current or next
    /// round (work posted by posted work waits for the round after). Safe to call from any
    /// thread while the loop exists; work still queued when the thread ends is dropped.
    void Post(std::function<void()> fn);

    /// True on the thread that owns this loop. Safe to call from any thread.
    bool IsInLoopThread() const;
    /// Guards a call that must run on the loop's thread: in a debug build, a call from any
    /// other thread aborts with a message that names `call` and both threads. A release
    /// build checks nothing and costs nothing.
    void AssertInLoopThread(const char* call) const
    {
#ifndef NDEBUG
        if (!IsInLoopThread())
            AbortNotInLoopThread(call);
#else
        (void)call;
#endif
    }

    /// The library's own: the registrations of this loop's sockets, or null when the loop
    /// cannot watch anything (last error set). Loop thread only.
    platform::SocketRegistry* Registry();
    /// The library's own: this loop's timers (LoopTimer arms itself there). Each round's wait
    /// lasts no longer than the first of them, and the round fires those that are due.
    /// Loop thread only.
    platform::TimerQueue& Timers();

private:
    class Impl;
    EventLoop();
    [[noreturn]] void AbortNotInLoopThread(const char* call) const;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace socketlib
