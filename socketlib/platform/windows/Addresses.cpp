// The host's name, the resolver and the dotted-text conversions of IPv4 addresses, with the
// Winsock calls that the design makes. gethostbyname and inet_ntoa return storage of the
// calling thread's own, so each call here is thread safe.

#include <socketlib/platform/Platform.h>

#include <cstring>
#include <vector>

namespace socketlib {
namespace platform {

bool GetHostName(std::string& name)
{
    char buffer[256];
    if (gethostname(buffer, 255) != 0)
        return false;
    buffer[255] = '\0';
    name = buffer;
    return true;
}

bool SystemLookUpIPv4(const std::string& name, std::vector<DWORD>& addresses)
{
    const hostent* entry = gethostbyname(name.c_str());
    if (!entry)
        return false;
    if (entry->h_addrtype == AF_INET && entry->h_length == sizeof(DWORD) && entry->h_addr_list) {
        for (char** p = entry->h_addr_list; *p; ++p) {
            DWORD ip;
            std::memcpy(&ip, *p, sizeof ip);
            addresses.push_back(ip);
        }
    }
    return true;
}

std::string IPv4ToText(DWORD ipNet)
{
    in_addr address;
    address.s_addr = ipNet;
    const char* text = inet_ntoa(address);
    return text ? std::string(text) : std::string();
}

DWORD TextToIPv4(const char* text)
{
    return text ? static_cast<DWORD>(inet_addr(text)) : static_cast<DWORD>(INADDR_NONE);
}

}  // namespace platform
}  // namespace socketlib
