// The resolver and the conversion of IPv4 addresses to dotted text, with the Winsock calls
// that the design makes. gethostbyname and inet_ntoa return storage of the calling thread's
// own, so each call here is thread safe.

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/SocketCalls.h>

#include <vector>

namespace socketlib {
namespace platform {

bool SystemLookUpIPv4(const std::string& name, std::vector<DWORD>& addresses)
{
    const hostent* entry = gethostbyname(name.c_str());
    if (!entry)
        return false;
    AppendIPv4Addresses(*entry, addresses);
    return true;
}

std::string IPv4ToText(DWORD ipNet)
{
    in_addr address;
    address.s_addr = ipNet;
    const char* text = inet_ntoa(address);
    return text ? std::string(text) : std::string();
}

}  // namespace platform
}  // namespace socketlib
