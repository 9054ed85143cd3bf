#include <socketlib/platform/loop/LoopTimer.h>

#include <socketlib/platform/os/TimeLeft.h>

namespace socketlib {

void LoopTimer::StartAt(platform::TimerQueue& timers, Clock::time_point due)
{
    if (m_queue != nullptr && m_queue != &timers)
        m_queue->Disarm(*this);
    timers.Arm(*this, due);
}

void LoopTimer::Stop()
{
    if (m_queue != nullptr)
        m_queue->Disarm(*this);
}

namespace platform {

TimerQueue::~TimerQueue()
{
    for (LoopTimer* timer : m_heap)
        timer->m_queue = nullptr;
}

void TimerQueue::Arm(LoopTimer& timer, LoopTimer::Clock::time_point due)
{
    timer.m_order = ++m_arms;
    if (timer.m_queue == this) {
        const bool earlier = due < timer.m_due;
        timer.m_due = due;
        // Later or equal moves it down: its order number grew too.
        if (earlier)
            SiftUp(timer.m_index);
        else
            SiftDown(timer.m_index);
    } else {
        timer.m_due = due;
        timer.m_queue = this;
        m_heap.push_back(&timer);
        timer.m_index = m_heap.size() - 1;
        SiftUp(timer.m_index);
    }
    if (m_hook.onEarlier && m_heap.front() == &timer)
        m_hook.onEarlier(m_hook.context, MillisecondsUntil(due));
}

void TimerQueue::Disarm(LoopTimer& timer)
{
    if (timer.m_queue != this)
        return;
    RemoveAt(timer.m_index);
}

void TimerQueue::RemoveAt(std::size_t index)
{
    LoopTimer* const gone = m_heap[index];
    gone->m_queue = nullptr;
    LoopTimer* const last = m_heap.back();
    m_heap.pop_back();
    if (index == m_heap.size())
        return;
    Place(index, last);
    // The last one may belong above or below the gap.
    if (index > 0 && Before(last, m_heap[(index - 1) / 2]))
        SiftUp(index);
    else
        SiftDown(index);
}

void TimerQueue::SiftUp(std::size_t index)
{
    LoopTimer* const timer = m_heap[index];
    while (index > 0) {
        const std::size_t parent = (index - 1) / 2;
        if (!Before(timer, m_heap[parent]))
            break;
        Place(index, m_heap[parent]);
        index = parent;
    }
    Place(index, timer);
}

void TimerQueue::SiftDown(std::size_t index)
{
    LoopTimer* const timer = m_heap[index];
    const std::size_t n = m_heap.size();
    for (;;) {
        std::size_t child = 2 * index + 1;
        if (child >= n)
            break;
        if (child + 1 < n && Before(m_heap[child + 1], m_heap[child]))
            ++child;
        if (!Before(m_heap[child], timer))
            break;
        Place(index, m_heap[child]);
        index = child;
    }
    Place(index, timer);
}

int TimerQueue::MillisecondsToNext(int timeoutMs) const
{
    if (m_heap.empty())
        return timeoutMs;
    const int ms = MillisecondsUntil(m_heap.front()->m_due);
    return timeoutMs < 0 || ms < timeoutMs ? ms : timeoutMs;
}

void TimerQueue::RunDue()
{
    if (m_heap.empty())
        return;
    const auto now = LoopTimer::Clock::now();
    const std::uint64_t armedBefore = m_arms;
    while (!m_heap.empty()) {
        LoopTimer* const timer = m_heap.front();
        if (timer->m_due > now || timer->m_order > armedBefore)
            break;
        RemoveAt(0);
        // May start or stop any timer, and destroy this one.
        timer->m_callback(timer->m_context);
    }
}

}  // namespace platform
}  // namespace socketlib
