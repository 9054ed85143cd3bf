// Socket layer start-up and the start-up messages. The system's sockets need no start-up
// here; the layer is a count kept like WSAStartup's, so sockets refuse to be made before the
// library has started it or after it has been released.

#include <socketlib/platform/Platform.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace socketlib {
namespace platform {

namespace {

std::atomic<StartupFault> g_fault{StartupFault::None};
std::mutex g_layerMutex;
int g_layerStarts = 0;  // guarded by g_layerMutex
std::atomic<bool> g_layerStarted{false};

}  // namespace

void SetStartupFaultForTesting(StartupFault fault) { g_fault.store(fault); }

bool InitSocketSupport() { return g_fault.load() != StartupFault::SocketSupport; }

int StartSocketLayer(WORD wVersionRequested)
{
    // Version 2.2 is what this layer offers; a request below 1.1 cannot be met, as with
    // Winsock 2.
    const unsigned major = wVersionRequested & 0xFFu;
    const unsigned minor = (wVersionRequested >> 8) & 0xFFu;
    if (g_fault.load() == StartupFault::SocketLayer || major == 0 || (major == 1 && minor == 0))
        return WSAVERNOTSUPPORTED;
    std::lock_guard<std::mutex> lock(g_layerMutex);
    ++g_layerStarts;
    g_layerStarted.store(true);
    return 0;
}

void StopSocketLayer()
{
    std::lock_guard<std::mutex> lock(g_layerMutex);
    if (g_layerStarts > 0 && --g_layerStarts == 0)
        g_layerStarted.store(false);
}

bool SocketLayerStarted() { return g_layerStarted.load(); }

void ShowMessage(const char* utf8Text)
{
    // One write for the whole line, so messages of two threads do not interleave.
    std::string line(utf8Text ? utf8Text : "");
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace platform
}  // namespace socketlib
