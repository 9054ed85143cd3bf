// The resolver's test seam and the rule for the empty name, the same for every backend; the
// backend's SystemResolveFirstIPv4 asks the system.

#include <socketlib/platform/Platform.h>
#include <socketlib/platform/TestSeams.h>

#include <atomic>

namespace socketlib {
namespace platform {

namespace {

std::atomic<ResolverForTesting> g_resolver{nullptr};

}  // namespace

bool ResolveFirstIPv4(const std::string& name, DWORD& ipNet)
{
    if (ResolverForTesting resolver = g_resolver.load())
        return resolver(name, ipNet);
    if (name.empty()) {
        WSASetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
    return SystemResolveFirstIPv4(name, ipNet);
}

void SetResolverForTesting(ResolverForTesting resolver) { g_resolver.store(resolver); }

}  // namespace platform
}  // namespace socketlib
