#pragma once

// The tests' one way to wait for a condition, with a generous deadline, never a fixed
// sleep. What the waiter can block on decides the form: a condition variable that the
// changing side notifies, the calling thread's notification loop, which dispatches the
// events that change the condition, or, for a condition that nothing signals (a kernel
// queue, another process), a check every millisecond.

#include <socketlib/platform/EventLoop.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace testing_support {

// Generous: what takes microseconds normally may take this long under the sanitizers.
constexpr std::chrono::milliseconds kDeadline(30000);

// Blocks on `changed` (under `lock`) until pred() holds or the deadline passes.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Pred pred,
               std::chrono::milliseconds deadline = kDeadline)
{
    return changed.wait_for(lock, deadline, pred);
}

// For a condition that nothing signals: checks it every millisecond until it holds or the
// deadline passes; returns pred().
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds deadline = kDeadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Turns the calling thread's loop until pred() holds or the deadline passes; returns pred().
inline bool PumpUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds deadline = kDeadline)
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

}  // namespace testing_support
