#pragma once

// A thread that runs a notification loop of its own until destroyed; work handed to Run
// executes on it (sockets made there belong to it).

#include <socketlib/platform/EventLoop.h>

#include <functional>
#include <future>
#include <thread>

namespace soak {

class LoopThread {
public:
    LoopThread()
    {
        std::promise<socketlib::EventLoop*> ready;
        auto loop = ready.get_future();
        m_thread = std::thread([&ready] {
            auto& own = socketlib::EventLoop::Current();
            ready.set_value(&own);
            own.Run();
        });
        m_loop = loop.get();
    }
    ~LoopThread()
    {
        m_loop->Quit();
        m_thread.join();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    // Runs fn on the loop's thread and waits until it has run.
    void Run(const std::function<void()>& fn)
    {
        std::promise<void> done;
        m_loop->Post([&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    socketlib::EventLoop* m_loop = nullptr;
    std::thread m_thread;
};

}  // namespace soak
