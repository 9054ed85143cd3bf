#pragma once

// The library's loop thread, on which the tests run the sockets that live on a loop: a wait
// for state that lives there, and ownership of an object that must be destroyed there.

#include <socketlib/platform/EventLoopThread.h>

#include "support/Wait.h"

#include <chrono>
#include <memory>

namespace testing_support {

using LoopThread = socketlib::EventLoopThread;

// For state that lives on `thread` and changes only while its loop dispatches: turns that
// loop (from inside it, in a nested round) and checks pred() there after every round, until
// it holds or the deadline passes. pred runs on the loop's thread, so it may read what
// belongs to it.
template <class Pred>
bool WaitOnLoop(LoopThread& thread, Pred pred, std::chrono::milliseconds deadline = kDeadline)
{
    return thread.Call([&] { return PumpUntil(pred, deadline); });
}

// Keeps a loop thread busy from construction until Release (or destruction): its loop
// dispatches nothing meanwhile, so what the loop would handle (an accept above all) waits.
// Held tells whether the thread got to the hold. Release returns once the thread is free
// again, at the latest after a generous deadline.
class HeldLoop {
public:
    explicit HeldLoop(LoopThread& thread) : m_thread(thread)
    {
        thread.Loop().Post([this] {
            m_held = true;
            m_released.WaitFor(true, 4 * kDeadline);
        });
        m_held.WaitFor(true);
    }
    ~HeldLoop() { Release(); }
    HeldLoop(const HeldLoop&) = delete;
    HeldLoop& operator=(const HeldLoop&) = delete;

    bool Held() const { return m_held; }
    void Release()
    {
        m_released = true;
        m_thread.Call([] {});
    }

private:
    LoopThread& m_thread;
    Observed<bool> m_held{false};
    Observed<bool> m_released{false};
};

// Deletes an object that lives on a loop thread on that thread, from wherever the owner goes:
// a test that ends early (a failed assertion) must not destroy it while its loop still
// dispatches to it.
struct DeleteOnLoop {
    LoopThread* thread = nullptr;
    template <class T>
    void operator()(T* p) const
    {
        thread->Call([p] { delete p; });
    }
};

// The owner of an object made on a loop thread. The thread must outlive it.
template <class T>
using OnLoop = std::unique_ptr<T, DeleteOnLoop>;

template <class T>
OnLoop<T> OwnOnLoop(LoopThread& thread, T* p)
{
    return OnLoop<T>(p, DeleteOnLoop{&thread});
}

}  // namespace testing_support
