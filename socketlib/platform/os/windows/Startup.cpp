// Socket layer start-up with Winsock, the start-up messages as message boxes, and the DLL's
// entry point, which lets the load fail when start-up failed.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/windows/Backend.h>

#include <string>

namespace socketlib {
namespace platform {

namespace {

// Written once at load, by static initialisation, before the entry point reads it.
bool g_startupSucceeded = false;

}  // namespace

int SystemStartSocketLayer(WORD wVersionRequested)
{
    WSADATA data;
    return WSAStartup(wVersionRequested, &data);
}

void SystemStopSocketLayer() { WSACleanup(); }

void ShowMessage(const char* utf8Text)
{
    const char* text = utf8Text ? utf8Text : "";
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 1u, L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text, -1, &wide[0], n);
    MessageBoxW(nullptr, wide.c_str(), nullptr, MB_OK | MB_ICONEXCLAMATION);
}

void SetLibraryStartupResult(bool succeeded) { g_startupSucceeded = succeeded; }

}  // namespace platform
}  // namespace socketlib

// The library's start-up runs in static initialisation, which the C runtime's entry point
// completes before it calls this; a failed start-up makes the load fail. Each thread's slot
// (its loop) and read event go as the thread ends, whoever made the thread.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*hInstance*/, DWORD dwReason, LPVOID /*lpReserved*/)
{
    switch (dwReason) {
    case DLL_PROCESS_ATTACH: return socketlib::platform::g_startupSucceeded ? TRUE : FALSE;
    case DLL_THREAD_DETACH:
        socketlib::platform::EndThreadSlot();
        socketlib::platform::EndThreadReadEvent();
        break;
    default: break;
    }
    return TRUE;
}
