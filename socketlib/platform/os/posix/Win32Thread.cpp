// Win32 threads on std::thread: each thread object carries its own suspend count, guarded by
// a mutex and waited on with a condition variable, so suspending needs no signals.

#include <socketlib/platform/os/posix/Win32Object.h>

#include <new>
#include <system_error>
#include <thread>

namespace socketlib {
namespace platform {

namespace {

class ThreadObject final : public Win32Object {
public:
    ThreadObject(LPTHREAD_START_ROUTINE start, LPVOID param, DWORD suspendCount, DWORD id)
        : m_start(start),
          m_param(param),
          m_suspendCount(suspendCount),
          m_id(id)
    {
    }

    // The body of the system thread, which holds a reference of its own until it ends.
    void Run();

    DWORD Wait(DWORD dwMilliseconds) override;
    DWORD Resume();
    DWORD Suspend();
    DWORD ExitCode();
    DWORD Id() const { return m_id; }

private:
    const LPTHREAD_START_ROUTINE m_start;
    const LPVOID m_param;
    std::mutex m_mutex;
    std::condition_variable m_changed;  // the suspend count fell to 0, or the thread ended
    DWORD m_suspendCount;
    bool m_ended = false;
    DWORD m_exitCode = STILL_ACTIVE;
    const DWORD m_id;
};

thread_local ThreadObject* t_self = nullptr;
thread_local DWORD t_id = 0;
std::atomic<DWORD> s_lastId{0};

DWORD NewThreadId()
{
    DWORD id;
    do
        id = s_lastId.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id == 0);
    return id;
}

void ThreadObject::Run()
{
    t_self = this;
    t_id = m_id;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_suspendCount == 0; });
    }
    const DWORD code = m_start(m_param);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exitCode = code;
        m_ended = true;
        m_changed.notify_all();
    }
    t_self = nullptr;
    Release();
}

DWORD ThreadObject::Wait(DWORD dwMilliseconds)
{
    if (t_self == this && dwMilliseconds == INFINITE) {
        WSASetLastError(ERROR_INVALID_PARAMETER);  // it would never end
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    return WaitFor(m_changed, lock, dwMilliseconds, [this] { return m_ended; }) ? WAIT_OBJECT_0
                                                                                : WAIT_TIMEOUT;
}

DWORD ThreadObject::Resume()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const DWORD previous = m_suspendCount;
    if (m_suspendCount > 0)
        --m_suspendCount;
    if (previous == 1)
        m_changed.notify_all();
    return previous;
}

DWORD ThreadObject::Suspend()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const DWORD previous = m_suspendCount;
    if (t_self == this) {
        ++m_suspendCount;
        m_changed.wait(lock, [this] { return m_suspendCount == 0; });
        return previous;
    }
    // Another thread can be held only while it is held already (before its first run, or
    // while it has suspended itself): there is no way to stop it wherever it is.
    if (m_suspendCount == 0 || m_ended) {
        WSASetLastError(ERROR_NOT_SUPPORTED);
        return static_cast<DWORD>(-1);
    }
    ++m_suspendCount;
    return previous;
}

DWORD ThreadObject::ExitCode()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exitCode;
}

}  // namespace

}  // namespace platform
}  // namespace socketlib

using socketlib::platform::ThreadObject;
using socketlib::platform::Win32Object;

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES /*lpThreadAttributes*/, SIZE_T /*dwStackSize*/,
                               LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                               DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (!lpStartAddress) {
        WSASetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const DWORD id = socketlib::platform::NewThreadId();
    auto* thread = new (std::nothrow)
        ThreadObject(lpStartAddress, lpParameter, (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0, id);
    if (!thread) {
        WSASetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId)
        *lpThreadId = id;
    thread->AddRef();  // the running thread's own reference
    try {
        std::thread([thread] { thread->Run(); }).detach();
    } catch (const std::system_error&) {
        thread->Release();
        thread->Release();
        WSASetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return thread->ToHandle();
}

extern "C" DWORD ResumeThread(HANDLE hThread)
{
    ThreadObject* thread = Win32Object::FromHandleAs<ThreadObject>(hThread);
    return thread ? thread->Resume() : static_cast<DWORD>(-1);
}

extern "C" DWORD SuspendThread(HANDLE hThread)
{
    ThreadObject* thread = Win32Object::FromHandleAs<ThreadObject>(hThread);
    return thread ? thread->Suspend() : static_cast<DWORD>(-1);
}

extern "C" BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    ThreadObject* thread = Win32Object::FromHandleAs<ThreadObject>(hThread);
    if (!thread || !lpExitCode)
        return FALSE;
    *lpExitCode = thread->ExitCode();
    return TRUE;
}

extern "C" DWORD GetCurrentThreadId()
{
    using socketlib::platform::t_id;
    if (t_id == 0)
        t_id = socketlib::platform::NewThreadId();
    return t_id;
}
