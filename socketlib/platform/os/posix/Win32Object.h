#pragma once

// What a Win32 handle points to here: a reference-counted object that a wait can block on.
// Internal to the platform layer.

#include <socketlib/platform/Win32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace socketlib {
namespace platform {

class Win32Object {
public:
    // The caller holds the first reference.
    Win32Object() = default;
    virtual ~Win32Object() = default;
    Win32Object(const Win32Object&) = delete;
    Win32Object& operator=(const Win32Object&) = delete;

    void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    // Blocks until signalled or the time-out; WAIT_OBJECT_0 or WAIT_TIMEOUT (or WAIT_FAILED
    // with the last error set).
    virtual DWORD Wait(DWORD dwMilliseconds) = 0;

    // The object behind a handle, or null (last error ERROR_INVALID_HANDLE) for none.
    static Win32Object* FromHandle(HANDLE h);
    // The same for a call that takes one kind of object: null also for a handle to another.
    template <class T>
    static T* FromHandleAs(HANDLE h)
    {
        T* object = dynamic_cast<T*>(static_cast<Win32Object*>(h));
        if (!object)
            WSASetLastError(ERROR_INVALID_HANDLE);
        return object;
    }
    HANDLE ToHandle() { return this; }

protected:
    // Waits on cv under lock until ready() holds or the time-out; true when it holds.
    template <class Pred>
    static bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                        DWORD dwMilliseconds, Pred ready)
    {
        if (dwMilliseconds == INFINITE) {
            cv.wait(lock, ready);
            return true;
        }
        return cv.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), ready);
    }

private:
    std::atomic<int> m_refs{1};
};

}  // namespace platform
}  // namespace socketlib
