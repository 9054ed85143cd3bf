#pragma once

// The tests' one way to wait for a condition: block until what changes it says so, with a
// generous deadline, never a fixed sleep. What the changing side can do decides the form:
// - a value of the test's own that a handler, a receive thread or a helper thread changes is
//   an Observed, which wakes its waiters at every change (Observed::WaitFor, WaitUntil; the
//   messages a hook records are one, Recorder.h);
// - state that lives on a loop thread (a socket's, a reader's, the library's counts) changes
//   only while that loop dispatches, so the waiter turns the loop and checks after every
//   round (PumpUntil here for the calling thread's loop, WaitOnLoop in LoopThread.h for a
//   loop thread's);
// - a condition that nothing in this process can announce (a kernel queue or counter,
//   another process, a signal handler, which may not notify) is polled (PollUntil).

#include <socketlib/platform/EventLoop.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>

namespace testing_support {

// Generous: what takes microseconds normally may take this long under the sanitizers.
constexpr std::chrono::milliseconds kDeadline(30000);

// A value that one thread changes and another waits on: every change wakes the waiters.
// Changes and reads from any thread; a counter reads like the integer it holds.
template <class T>
class Observed {
public:
    Observed(T initial = T()) : m_value(std::move(initial)) {}
    Observed(const Observed&) = delete;
    Observed& operator=(const Observed&) = delete;

    // Changes the value through fn(T&) and wakes the waiters. They are woken under the
    // lock: a waiter may destroy this as soon as it sees the change.
    template <class Fn>
    void Change(Fn fn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        fn(m_value);
        m_changed.notify_all();
    }
    Observed& operator=(T value)
    {
        Change([&](T& v) { v = std::move(value); });
        return *this;
    }
    T operator++()
    {
        T now{};
        Change([&](T& v) { now = ++v; });
        return now;
    }
    T operator+=(T more)
    {
        T now{};
        Change([&](T& v) { now = v += more; });
        return now;
    }

    T load() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_value;
    }
    // What fn(const T&) makes of the value, without a copy of it.
    template <class Fn>
    auto Read(Fn fn) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return fn(static_cast<const T&>(m_value));
    }
    operator T() const { return load(); }

    // Blocks until pred(value) holds or the deadline passes; returns whether it held. pred
    // runs under the lock, so it looks at the value only.
    template <class Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds deadline = kDeadline) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, deadline,
                                  [&] { return pred(static_cast<const T&>(m_value)); });
    }
    // Blocks until the value is `value` or the deadline passes.
    bool WaitFor(const T& value, std::chrono::milliseconds deadline = kDeadline) const
    {
        return WaitUntil([&](const T& v) { return v == value; }, deadline);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    T m_value;
};

using Counter = Observed<int>;

template <class T>
std::ostream& operator<<(std::ostream& os, const Observed<T>& observed)
{
    return os << observed.load();
}

// For Observed::WaitUntil: the value has reached n.
inline auto AtLeast(int n)
{
    return [n](int value) { return value >= n; };
}

// Turns the calling thread's loop until pred() holds or the deadline passes; returns pred().
// Each round ends when the loop has dispatched something, or after 10 ms, so that a
// condition that another thread changes is seen as well.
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

// Only for a condition that nothing in this process can announce (see above): checks it
// every millisecond, or every `every`, until it holds or the deadline passes; returns
// pred().
inline bool PollUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds deadline = kDeadline,
                      std::chrono::milliseconds every = std::chrono::milliseconds(1))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return pred();
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace testing_support
