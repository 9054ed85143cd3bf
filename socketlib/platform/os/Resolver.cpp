// The resolver's test seam and the rule for the empty name, the same for every backend; the
// backend's SystemLookUpIPv4 asks the system.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/TestSeams.h>

#include <atomic>
#include <vector>

namespace socketlib {
namespace platform {

namespace {

std::atomic<ResolverForTesting> g_resolver{nullptr};

}  // namespace

bool ResolveFirstIPv4(const std::string& name, DWORD& ipNet)
{
    std::vector<DWORD> addresses;
    if (const ResolverForTesting resolver = g_resolver.load()) {
        if (!resolver(name, addresses))
            return false;
    } else if (name.empty()) {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    } else if (!SystemLookUpIPv4(name, addresses)) {
        return false;
    }
    if (addresses.empty()) {
        WSASetLastError(WSANO_DATA);
        return false;
    }
    // Later addresses of a multi-homed host are never looked at.
    ipNet = addresses.front();
    return true;
}

void SetResolverForTesting(ResolverForTesting resolver) { g_resolver.store(resolver); }

}  // namespace platform
}  // namespace socketlib
