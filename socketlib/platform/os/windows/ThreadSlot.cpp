// Each thread's slot, in two Win32 thread-local slots (the value and its destroy function)
// that the DLL's entry point empties as each thread ends. C++ thread-local objects are not
// used for it: mingw's runtime ends those of a DLL only for the threads that it made itself,
// and may free their storage first.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/windows/Backend.h>

namespace socketlib {
namespace platform {

namespace {

// Taken at load, before any thread can ask for its slot.
const DWORD g_valueSlot = TlsAlloc();
const DWORD g_destroySlot = TlsAlloc();

bool SlotsTaken()
{
    return g_valueSlot != TLS_OUT_OF_INDEXES && g_destroySlot != TLS_OUT_OF_INDEXES;
}

}  // namespace

void* ThreadSlot() { return SlotsTaken() ? TlsGetValue(g_valueSlot) : nullptr; }

void SetThreadSlot(void* value, void (*destroy)(void*))
{
    // With nowhere to keep it, the value lives on, never destroyed, as the caller still uses it.
    if (!SlotsTaken())
        return;
    void* const old = TlsGetValue(g_valueSlot);
    const auto oldDestroy = reinterpret_cast<void (*)(void*)>(TlsGetValue(g_destroySlot));
    TlsSetValue(g_valueSlot, value);
    TlsSetValue(g_destroySlot, reinterpret_cast<void*>(destroy));
    if (old)
        oldDestroy(old);
}

void EndThreadSlot() { SetThreadSlot(nullptr, nullptr); }

}  // namespace platform
}  // namespace socketlib
