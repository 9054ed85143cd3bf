// The resolver and the conversion of IPv4 addresses to dotted text.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/SocketCalls.h>

#include <cerrno>
#include <vector>

namespace socketlib {
namespace platform {

// gethostbyname in its reentrant form: the addresses in the resolver's own order, which
// getaddrinfo would re-sort (RFC 6724).
bool SystemLookUpIPv4(const std::string& name, std::vector<DWORD>& addresses)
{
    std::vector<char> work(1024);
    hostent entry;
    hostent* result = nullptr;
    int error = 0;
    int rc;
    while ((rc = gethostbyname_r(name.c_str(), &entry, work.data(), work.size(), &result,
                                 &error)) == ERANGE &&
           work.size() < (1u << 20))
        work.resize(work.size() * 2);
    if (rc != 0 || result == nullptr) {
        WSASetLastError(error == TRY_AGAIN     ? WSATRY_AGAIN
                        : error == NO_RECOVERY ? WSANO_RECOVERY
                        : error == NO_DATA     ? WSANO_DATA
                                               : WSAHOST_NOT_FOUND);
        return false;
    }
    AppendIPv4Addresses(*result, addresses);
    return true;
}

std::string IPv4ToText(DWORD ipNet)
{
    in_addr address;
    address.s_addr = ipNet;
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : std::string();
}

}  // namespace platform
}  // namespace socketlib
