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
