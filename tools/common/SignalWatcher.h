#pragma once

// Turns the requests to end the program (SIGINT and SIGTERM; on Windows the console's
// Ctrl-C, Ctrl-Break and closing) into a call on an ordinary thread of this class, where any
// code may run. Call BlockSignals first thing in main, before any other thread starts, so
// that every thread leaves the signals to the watcher.
//
// The first request calls onSignal (which asks the program to end). If the program has not
// ended within a grace period, or a second request comes, the process exits at once with
// status 1: a thread stuck in a blocking send cannot keep the program alive against the
// user's wish. One watcher a process; it belongs to the thread that made it.

#include <atomic>
#include <functional>
#include <thread>

namespace tools {

class SignalWatcher {
public:
    // Blocks SIGINT and SIGTERM in the calling thread and the threads it starts later.
    // Nothing to do on Windows, where the console's events come on a thread of their own.
    static void BlockSignals();

    // program: the prefix of the message written when the process is made to exit at once.
    SignalWatcher(const char* program, std::function<void()> onSignal);
    // Stops and joins the watching thread; signals stay blocked.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void Run();
    [[noreturn]] void ForceExit(const char* why) const;

    const char* m_program;
    std::function<void()> m_onSignal;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

}  // namespace tools
