// The portable part of EventLoop: rounds and posted work, over the registrations of its
// sockets (loop/SocketRegistry.h), its timers and its receive buffers. The system's part is
// the poller (os/Platform.h).

#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/loop/BufferCache.h>
#include <socketlib/platform/loop/LoopTimer.h>
#include <socketlib/platform/loop/SocketRegistry.h>
#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/TimeLeft.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace socketlib {

class EventLoop::Impl {
public:
    explicit Impl(EventLoop& loop)
        : poller(platform::MakePoller(
              {[](void* context) { static_cast<EventLoop*>(context)->RunOnce(0); }, &loop})),
          registry(*poller, platform::SystemSocketFacts(),
                   {&loop, [](EventLoop& to, std::function<void()> fn) { to.Post(std::move(fn)); },
                    &receiveBuffers})
    {
        OpenPoller();
    }
    ~Impl()
    {
        // A thread that has just quit or posted to this loop may still be waking the poller:
        // it does so under the mutex, so the poller goes only after it.
        std::lock_guard<std::mutex> lock(postedMutex);
        poller.reset();
    }

    bool OpenPoller()
    {
        if (pollerOpen)
            return true;
        // Out of descriptors, a loop cannot watch anything: its sockets then refuse to be
        // made, and it tries again on later use.
        std::lock_guard<std::mutex> lock(postedMutex);
        pollerOpen = poller->Open();
        // Work posted while the poller could not be woken must not wait for other news.
        if (pollerOpen && !posted.empty())
            poller->Wake();
        return pollerOpen;
    }

    void RunOnce(int timeoutMs)
    {
        if (!OpenPoller()) {
            // Nothing can be watched: only posted work runs, checked every few milliseconds.
            const int kRetryMs = 10;
            platform::SleepMs(
                static_cast<DWORD>(timeoutMs < 0 || timeoutMs > kRetryMs ? kRetryMs : timeoutMs));
            timers.RunDue();
            RunPosted();
            return;
        }
        auto round = registry.NextRound();
        poller->Wait(timers.MillisecondsToNext(registry.MillisecondsToNextDeadline(timeoutMs)),
                     round.Handler());
        // Timers first: a connection that one of them ends is reported in this same round.
        timers.RunDue();
        registry.RunDeferred();
        RunPosted();
        // A round that a host's own message pump made needs the next turn asked for.
        poller->WakeAfter(timers.MillisecondsToNext(-1));
    }

    void RunPosted()
    {
        // Most rounds have nothing posted: they take no lock. Work posted after this look is
        // not missed, since its wake-up ends the next wait at once.
        if (!hasPosted.load(std::memory_order_acquire))
            return;
        // A local batch, so that work which turns the loop itself (a nested round) is safe;
        // work posted meanwhile goes to a later round.
        std::vector<std::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(postedMutex);
            batch.swap(posted);
            hasPosted.store(false, std::memory_order_relaxed);
        }
        for (auto& fn : batch)
            fn();
    }

    const std::thread::id owner = std::this_thread::get_id();
    std::atomic<bool> quit{false};
    std::mutex postedMutex;  // also held while the poller is opened, woken or destroyed
    std::vector<std::function<void()>> posted;  // guarded by postedMutex
    std::atomic<bool> hasPosted{false};         // set with posted, cleared when it is taken
    // The receive buffers that the thread's idle connections gave back, which its
    // registry hands to their next reads.
    platform::BufferCache receiveBuffers;
    // A host's own message pump turns the loop through the poller (a window's messages).
    std::unique_ptr<platform::Poller> poller;
    bool pollerOpen = false;
    platform::SocketRegistry registry;
    // A timer that becomes the first asks the poller for a turn by then, for a host's own
    // message pump that calls no Wait.
    platform::TimerQueue timers{
        {[](void* context, int ms) { static_cast<platform::Poller*>(context)->WakeAfter(ms); },
         poller.get()}};
};

EventLoop::EventLoop() : m_impl(new Impl(*this)) {}

EventLoop::~EventLoop() = default;

EventLoop& EventLoop::Current()
{
    // The thread's slot holds its loop, which goes when the thread ends.
    auto* loop = static_cast<EventLoop*>(platform::ThreadSlot());
    if (!loop) {
        loop = new EventLoop;
        platform::SetThreadSlot(loop, [](void* value) { delete static_cast<EventLoop*>(value); });
    }
    return *loop;
}

void EventLoop::Run()
{
    AssertInLoopThread("EventLoop::Run");
    while (!m_impl->quit.exchange(false))
        m_impl->RunOnce(-1);
}

bool EventLoop::RunFor(int milliseconds)
{
    AssertInLoopThread("EventLoop::RunFor");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (m_impl->quit.exchange(false))
            return true;
        m_impl->RunOnce(platform::MillisecondsUntil(deadline));
        if (Clock::now() >= deadline)
            return m_impl->quit.exchange(false);
    }
}

void EventLoop::RunOnce(int timeoutMs)
{
    AssertInLoopThread("EventLoop::RunOnce");
    m_impl->RunOnce(timeoutMs);
}

void EventLoop::Quit()
{
    // Once the flag is set the owner may end its loop at any moment; the wake-up is made
    // under the mutex that the loop's destruction waits for.
    std::lock_guard<std::mutex> lock(m_impl->postedMutex);
    m_impl->quit.store(true);
    if (m_impl->pollerOpen)
        m_impl->poller->Wake();
}

void EventLoop::Post(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(m_impl->postedMutex);
    m_impl->posted.push_back(std::move(fn));
    m_impl->hasPosted.store(true, std::memory_order_release);
    if (m_impl->pollerOpen)
        m_impl->poller->Wake();
}

platform::SocketRegistry* EventLoop::Registry()
{
    AssertInLoopThread("EventLoop::Registry");
    return m_impl->OpenPoller() ? &m_impl->registry : nullptr;
}

platform::TimerQueue& EventLoop::Timers()
{
    AssertInLoopThread("EventLoop::Timers");
    return m_impl->timers;
}

bool EventLoop::IsInLoopThread() const { return m_impl->owner == std::this_thread::get_id(); }

void EventLoop::AbortNotInLoopThread(const char* call) const
{
    platform::AbortNotInLoopThread(call, m_impl->owner);
}

}  // namespace socketlib
