#pragma once

// Timers on a thread's loop. Internal to the library.

#include <socketlib/platform/Export.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace socketlib {
namespace platform {
class TimerQueue;
}  // namespace platform

// One timer of a loop, armed in the loop's queue of timers (EventLoop::Timers): once started,
// the loop calls its callback once, on the loop's thread, at the end of the first round after
// the due time.
// The owner of the callback's context owns the timer too (it is a member of the socket it
// serves); it allocates nothing and is stopped when it is destroyed. A callback may start or
// stop any timer, its own included, and may destroy the object that holds it. If the loop
// goes first (its thread ends), the timer simply never fires.
//
// Thread safety: Start, Stop and Armed on the loop's thread only.
class SOCKETLIB_API LoopTimer {
public:
    using Clock = std::chrono::steady_clock;
    using Callback = void (*)(void* context);

    LoopTimer(Callback callback, void* context) : m_callback(callback), m_context(context) {}
    ~LoopTimer() { Stop(); }
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    // (Re)starts the timer in the loop's `timers`, to fire at `due`; a timer armed already
    // moves, from another loop's queue too.
    void StartAt(platform::TimerQueue& timers, Clock::time_point due);
    void Start(platform::TimerQueue& timers, std::chrono::milliseconds delay)
    {
        StartAt(timers, Clock::now() + delay);
    }
    // Disarms the timer; it will not fire until it is started again.
    void Stop();
    bool Armed() const { return m_queue != nullptr; }
    Clock::time_point Due() const { return m_due; }

private:
    friend class platform::TimerQueue;
    Callback m_callback;
    void* m_context;
    platform::TimerQueue* m_queue = nullptr;  // the queue it is armed in, if any
    std::size_t m_index = 0;                  // its place in that queue's heap
    std::uint64_t m_order = 0;                // when it was armed, among equal due times
    Clock::time_point m_due{};
};

namespace platform {

// The armed timers of one loop, as a binary heap by due time: arming and disarming cost
// O(log n) and no allocation once the heap has grown. Belongs to the loop's thread.
class SOCKETLIB_API TimerQueue {
public:
    // Told the milliseconds until the first timer whenever the timer just armed is the
    // first: onEarlier(context, ms).
    struct EarlierHook {
        void (*onEarlier)(void* context, int milliseconds);
        void* context;
    };

    explicit TimerQueue(EarlierHook hook = {nullptr, nullptr}) : m_hook(hook) {}
    // Timers still armed are disarmed: they never fire.
    ~TimerQueue();
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;

    void Arm(LoopTimer& timer, LoopTimer::Clock::time_point due);
    void Disarm(LoopTimer& timer);
    // How long the loop's next wait may last, given its own limit (-1: none).
    int MillisecondsToNext(int timeoutMs) const;
    // Fires every timer that is due now and was armed before this call; a timer that a
    // callback arms again waits for the next call, so no callback can hold the loop.
    void RunDue();

private:
    bool Before(const LoopTimer* a, const LoopTimer* b) const
    {
        return a->m_due < b->m_due || (a->m_due == b->m_due && a->m_order < b->m_order);
    }
    void Place(std::size_t index, LoopTimer* timer)
    {
        m_heap[index] = timer;
        timer->m_index = index;
    }
    void SiftUp(std::size_t index);
    void SiftDown(std::size_t index);
    void RemoveAt(std::size_t index);

    const EarlierHook m_hook;
    std::vector<LoopTimer*> m_heap;
    std::uint64_t m_arms = 0;
};

}  // namespace platform
}  // namespace socketlib
