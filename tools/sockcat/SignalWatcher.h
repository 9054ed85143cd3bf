#pragma once

// Turns SIGINT and SIGTERM into a call on an ordinary thread, where any code may run: the
// signals are blocked in every thread and a thread of this class waits for them. Call
// BlockSignals first thing in main, before any other thread starts, so that every thread
// inherits the blocked signals.
//
// The first signal calls onSignal (which asks the program to end). If the program has not
// ended within a grace period, or a second signal comes, the process exits at once with
// status 1: a thread stuck in a blocking send cannot keep sockcat alive against the user's
// wish. OS calls of this class: pthread_sigmask, sigtimedwait, pthread_kill, _exit.

#include <atomic>
#include <functional>
#include <thread>

namespace sockcat {

class SignalWatcher {
public:
    // Blocks SIGINT and SIGTERM in the calling thread (and the threads it starts later).
    static void BlockSignals();

    explicit SignalWatcher(std::function<void()> onSignal);
    // Stops and joins the watching thread; signals stay blocked.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void Run();

    std::function<void()> m_onSignal;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

}  // namespace sockcat
