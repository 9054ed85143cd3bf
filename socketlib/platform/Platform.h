#pragma once

// The platform contract: every primitive that a backend (posix/ now, windows/ later) must
// provide. Nothing outside platform/ calls the operating system; everything above it is
// written against this header and the stand-in classes beside it. Every primitive that can
// fail sets the calling thread's last error (WSAGetLastError) to a Winsock code.
//
// Sections are added by subsystem; each entry says whether it blocks and which thread may
// call it.

#include <socketlib/platform/Types.h>

#include <string>

namespace socketlib {
namespace platform {

// ---- Socket layer start-up ------------------------------------------------------------
// What the library's start-up asks of the system. Called once at load, on the loading
// thread. The test seam makes either step fail, so the failure paths can be driven.

enum class StartupFault { None, SocketSupport, SocketLayer };
SOCKETLIB_API void SetStartupFaultForTesting(StartupFault fault);

// The framework's socket support (AfxSocketInit). True on success.
bool InitSocketSupport();
// The socket layer at the requested version (WSAStartup): 0 on success.
int StartSocketLayer(WORD wVersionRequested);
// Releases the socket layer (WSACleanup). Safe to call when start-up failed.
void StopSocketLayer();
// True between a successful StartSocketLayer and StopSocketLayer; sockets refuse to be
// made otherwise (WSANOTINITIALISED).
bool SocketLayerStarted();

// Shows a message to the user (a message box on Windows; a line of UTF-8 on standard
// error here). Does not block for an answer.
void ShowMessage(const char* utf8Text);

// ---- Addresses -------------------------------------------------------------------------

// The host's name (gethostname with a 256-byte buffer). False on failure.
bool GetHostName(std::string& name);
// The first IPv4 address that the resolver gives for `name`, network byte order. False
// when there is none. Thread safe (getaddrinfo). Blocks on the resolver.
bool ResolveFirstIPv4(const std::string& name, DWORD& ipNet);
// Test seam: replaces the resolver used by ResolveFirstIPv4 (null restores the system's).
typedef bool (*ResolverForTesting)(const std::string& name, DWORD& ipNet);
SOCKETLIB_API void SetResolverForTesting(ResolverForTesting resolver);

// inet_ntoa / inet_addr: dotted text from and to network byte order. TextToIPv4 gives
// INADDR_NONE (0xFFFFFFFF) for text that is not an address, the empty text included.
std::string IPv4ToText(DWORD ipNet);
DWORD TextToIPv4(const char* text);

// ---- Time ------------------------------------------------------------------------------

// Blocks the calling thread for `milliseconds` (Win32 Sleep).
SOCKETLIB_API void SleepMs(DWORD milliseconds);

}  // namespace platform
}  // namespace socketlib
