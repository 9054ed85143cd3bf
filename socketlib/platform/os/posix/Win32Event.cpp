// Win32 events and the calls common to every handle (waits, CloseHandle).

#include <socketlib/platform/os/posix/Win32Object.h>

#include <new>

namespace socketlib {
namespace platform {

Win32Object* Win32Object::FromHandle(HANDLE h)
{
    if (!h)
        WSASetLastError(ERROR_INVALID_HANDLE);
    return static_cast<Win32Object*>(h);
}

namespace {

class EventObject final : public Win32Object {
public:
    EventObject(bool manualReset, bool signalled)
        : m_manualReset(manualReset),
          m_signalled(signalled)
    {
    }

    DWORD Wait(DWORD dwMilliseconds) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!WaitFor(m_changed, lock, dwMilliseconds, [this] { return m_signalled; }))
            return WAIT_TIMEOUT;
        if (!m_manualReset)
            m_signalled = false;  // an auto-reset event lets exactly one waiter through
        return WAIT_OBJECT_0;
    }

    // Notifies under the lock: a waiter that returns may close the last handle at once,
    // and must not find this call still touching the object.
    void Set()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
        if (m_manualReset)
            m_changed.notify_all();
        else
            m_changed.notify_one();
    }

    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = false;
    }

private:
    const bool m_manualReset;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_signalled;
};

// Applies change to the event behind h: TRUE, or FALSE for a handle that is not an event's.
BOOL ChangeEvent(HANDLE h, void (EventObject::*change)())
{
    EventObject* event = Win32Object::FromHandleAs<EventObject>(h);
    if (!event)
        return FALSE;
    (event->*change)();
    return TRUE;
}

}  // namespace

}  // namespace platform
}  // namespace socketlib

using socketlib::platform::ChangeEvent;
using socketlib::platform::EventObject;
using socketlib::platform::Win32Object;

extern "C" HANDLE CreateEventA(LPSECURITY_ATTRIBUTES /*lpEventAttributes*/, BOOL bManualReset,
                               BOOL bInitialState, LPCSTR lpName)
{
    if (lpName) {
        WSASetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* event = new (std::nothrow) EventObject(bManualReset != FALSE, bInitialState != FALSE);
    if (!event) {
        WSASetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return event->ToHandle();
}

extern "C" BOOL SetEvent(HANDLE hEvent) { return ChangeEvent(hEvent, &EventObject::Set); }

extern "C" BOOL ResetEvent(HANDLE hEvent) { return ChangeEvent(hEvent, &EventObject::Reset); }

extern "C" WSAEVENT WSACreateEvent()
{
    WSAEVENT event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!event)
        WSASetLastError(WSAENOBUFS);
    return event;
}

extern "C" BOOL WSACloseEvent(WSAEVENT hEvent) { return CloseHandle(hEvent); }

extern "C" BOOL WSASetEvent(WSAEVENT hEvent) { return SetEvent(hEvent); }

extern "C" BOOL WSAResetEvent(WSAEVENT hEvent) { return ResetEvent(hEvent); }

extern "C" DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    Win32Object* object = Win32Object::FromHandle(hHandle);
    return object ? object->Wait(dwMilliseconds) : WAIT_FAILED;
}

extern "C" BOOL CloseHandle(HANDLE hObject)
{
    Win32Object* object = Win32Object::FromHandle(hObject);
    if (!object)
        return FALSE;
    object->Release();
    return TRUE;
}
