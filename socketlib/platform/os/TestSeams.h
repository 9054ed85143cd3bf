#pragma once

// The seams through which the tests drive the library's failure paths. Internal to the
// library: not installed; exported only so that the test programs can reach them. Each is
// set on the thread that then runs the code it affects.

#include <socketlib/platform/Types.h>

#include <string>
#include <vector>

namespace socketlib {
namespace platform {

// Makes a step of the library's start-up fail (None: neither), so that the start-up's
// failure paths can be driven when it runs again.
enum class StartupFault { None, SocketSupport, SocketLayer };
SOCKETLIB_API void SetStartupFaultForTesting(StartupFault fault);

// While a sink is set, AfxMessageBox hands its text to it instead of showing it (null
// restores showing). Set it before start-up runs again, on the same thread.
typedef void (*MessageSinkForTesting)(const char* utf8Text);
SOCKETLIB_API void SetMessageSinkForTesting(MessageSinkForTesting sink);

// Replaces the host-name look-up under ResolveFirstIPv4 (null restores the system's). It
// gives every IPv4 address of `name` in the resolver's order, or false with the last error
// set; ResolveFirstIPv4 takes the first.
typedef bool (*ResolverForTesting)(const std::string& name, std::vector<DWORD>& addresses);
SOCKETLIB_API void SetResolverForTesting(ResolverForTesting resolver);

}  // namespace platform
}  // namespace socketlib
