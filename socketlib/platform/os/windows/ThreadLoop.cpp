// Each thread's loop, in a Win32 thread-local slot that the DLL's entry point empties as each
// thread ends. C++ thread-local objects are not used for it: mingw's runtime ends those of a
// DLL only for the threads that it made itself, and may free their storage first.

#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/windows/Backend.h>

namespace socketlib {
namespace platform {

namespace {

// Taken at load, before any thread can ask for its loop.
const DWORD g_loopSlot = TlsAlloc();

}  // namespace

EventLoop* ThreadLoop()
{
    return g_loopSlot == TLS_OUT_OF_INDEXES ? nullptr
                                            : static_cast<EventLoop*>(TlsGetValue(g_loopSlot));
}

void SetThreadLoop(EventLoop* loop)
{
    EventLoop* const old = ThreadLoop();
    if (g_loopSlot != TLS_OUT_OF_INDEXES)
        TlsSetValue(g_loopSlot, loop);
    delete old;
}

void EndThreadLoop() { SetThreadLoop(nullptr); }

}  // namespace platform
}  // namespace socketlib
