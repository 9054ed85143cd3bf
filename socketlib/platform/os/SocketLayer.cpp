// The socket layer's start-up count and its test seam, the same for every backend: the
// backend's SystemStartSocketLayer and SystemStopSocketLayer do what the system needs. Sockets
// refuse to be made before the library has started the layer or after it has released it.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/TestSeams.h>

#include <atomic>
#include <mutex>

namespace socketlib {
namespace platform {

namespace {

std::atomic<StartupFault> g_fault{StartupFault::None};
std::mutex g_layerMutex;
int g_layerStarts = 0;  // guarded by g_layerMutex; each one still to be matched by a stop
std::atomic<bool> g_layerStarted{false};

}  // namespace

void SetStartupFaultForTesting(StartupFault fault) { g_fault.store(fault); }

bool InitSocketSupport() { return g_fault.load() != StartupFault::SocketSupport; }

int StartSocketLayer(WORD wVersionRequested)
{
    if (g_fault.load() == StartupFault::SocketLayer)
        return WSAVERNOTSUPPORTED;
    std::lock_guard<std::mutex> lock(g_layerMutex);
    const int rc = SystemStartSocketLayer(wVersionRequested);
    if (rc != 0)
        return rc;
    ++g_layerStarts;
    g_layerStarted.store(true);
    return 0;
}

void StopSocketLayer()
{
    std::lock_guard<std::mutex> lock(g_layerMutex);
    if (g_layerStarts == 0)
        return;
    SystemStopSocketLayer();
    if (--g_layerStarts == 0)
        g_layerStarted.store(false);
}

bool SocketLayerStarted() { return g_layerStarted.load(); }

}  // namespace platform
}  // namespace socketlib
