/*
 * Starts a thread whose own loop is handed back through a promise; other threads post work to it
 * and wait, and destruction ends it.
 */
#include <socketlib/platform/EventLoopThread.h>

namespace socketlib {

EventLoopThread::EventLoopThread()
{
    std::promise<EventLoop*> ready;
    auto loop = ready.get_future();
    m_thread = std::thread([&ready] {
        auto& own = EventLoop::Current();
        ready.set_value(&own);
        own.Run();
    });
    m_pLoop = loop.get();
}

EventLoopThread::~EventLoopThread()
{
    // A Quit made before Run has begun still ends it.
    m_pLoop->Quit();
    m_thread.join();
}

void EventLoopThread::RunAndWait(const std::function<void()>& fn)
{
    std::promise<void> done;
    m_pLoop->Post([&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace socketlib
