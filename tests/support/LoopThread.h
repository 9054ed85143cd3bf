#pragma once

// Test helpers for code that lives on notification loops: a thread that runs a loop of its
// own, and a wait that keeps the calling thread's loop turning until a condition holds.

#include <socketlib/platform/EventLoop.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

namespace testing_support {

// Turns the calling thread's loop until pred() holds or the deadline passes; returns pred().
inline bool PumpUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20))
{
    auto& loop = socketlib::EventLoop::Current();
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        loop.RunOnce(10);
    }
    return true;
}

// A thread running its own loop until destroyed. Sockets made inside Call() belong to it.
class LoopThread {
public:
    LoopThread()
    {
        std::promise<socketlib::EventLoop*> ready;
        auto readyFuture = ready.get_future();
        m_thread = std::thread([&ready] {
            auto& loop = socketlib::EventLoop::Current();
            ready.set_value(&loop);
            loop.Run();
        });
        m_loop = readyFuture.get();
    }
    ~LoopThread()
    {
        m_loop->Quit();
        m_thread.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs fn on the loop thread and waits for its result.
    template <class Fn>
    auto Call(Fn fn) -> std::invoke_result_t<Fn>
    {
        using R = std::invoke_result_t<Fn>;
        std::packaged_task<R()> task(std::move(fn));
        auto result = task.get_future();
        m_loop->Post([&task] { task(); });
        return result.get();
    }

    socketlib::EventLoop& Loop() { return *m_loop; }

private:
    socketlib::EventLoop* m_loop = nullptr;
    std::thread m_thread;
};

}  // namespace testing_support
