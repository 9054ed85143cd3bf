#pragma once

/// @file
/// socketlib::EventLoopThread, a thread that runs a loop of its own.

#include <socketlib/platform/EventLoop.h>

#include <functional>
#include <future>
#include <thread>
#include <type_traits>

namespace socketlib {

/// A thread that runs a notification loop of its own from construction to destruction, for
/// a host (or a test) that keeps one end of a link off its main thread. Sockets made inside
/// Call belong to this thread's loop and must be destroyed there too (inside Call). Owns the
/// thread; the destructor quits the loop and joins it.
///
/// Thread safety: Call and Loop from any thread.
class SOCKETLIB_API EventLoopThread {
public:
    /// Returns once the thread's loop exists.
    EventLoopThread();
    ~EventLoopThread();
    EventLoopThread(const EventLoopThread&) = delete;
    EventLoopThread& operator=(const EventLoopThread&) = delete;

    /// Runs fn on the loop's thread and waits until it has run; returns what fn returns.
    /// Called on the loop's own thread (from inside Call or a handler), it runs fn at once.
    template <class Fn>
    auto Call(Fn fn) -> std::invoke_result_t<Fn>
    {
        if (m_pLoop->IsInLoopThread())
            return fn();
        std::packaged_task<std::invoke_result_t<Fn>()> task(std::move(fn));
        auto result = task.get_future();
        RunAndWait([&task] { task(); });
        return result.get();
    }

    /// The thread's loop, for Post and Quit from other threads.
    EventLoop& Loop() { return *m_pLoop; }

private:
    void RunAndWait(const std::function<void()>& fn);

    EventLoop* m_pLoop = nullptr;
    std::thread m_thread;
};

}  // namespace socketlib
