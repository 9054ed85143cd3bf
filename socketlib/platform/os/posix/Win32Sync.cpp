// Win32 critical sections, Sleep and SetLastError.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/Win32.h>

#include <mutex>
#include <new>
#include <thread>

namespace {

// Builds each critical section as a recursive mutex inside the caller's own structure, so
// initialise must come before enter and leave, and delete last.
std::recursive_mutex& MutexOf(LPCRITICAL_SECTION cs)
{
    // The mutex was made by placement new in raw storage, so launder is needed to reach it through
    // that storage's address.
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(cs->opaque));
}

static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::opaque),
              "CRITICAL_SECTION holds a recursive mutex");
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION),
              "CRITICAL_SECTION is aligned for a recursive mutex");

}  // namespace

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    new (lpCriticalSection->opaque) std::recursive_mutex();
}

extern "C" void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    MutexOf(lpCriticalSection).lock();
}

extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    MutexOf(lpCriticalSection).unlock();
}

extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // Ends the mutex in place and frees no memory; no thread may still own it.
    MutexOf(lpCriticalSection).~recursive_mutex();
}

extern "C" void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    // Taken as a plain count, 0xFFFFFFFF ms would end after about 49.7 days, so day-long sleeps of
    // 86,400,000 ms repeat forever.
    if (dwMilliseconds == INFINITE) {
        for (;;)
            socketlib::platform::SleepMs(24u * 3600u * 1000u);
    }
    socketlib::platform::SleepMs(dwMilliseconds);
}

extern "C" void SetLastError(DWORD dwErrCode) { WSASetLastError(static_cast<int>(dwErrCode)); }
