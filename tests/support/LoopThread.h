#pragma once

// Test helpers for code that lives on notification loops: a wait that keeps the calling
// thread's loop turning until a condition holds, and the library's loop thread.

#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/EventLoopThread.h>

#include <chrono>
#include <functional>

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

using LoopThread = socketlib::EventLoopThread;

}  // namespace testing_support
