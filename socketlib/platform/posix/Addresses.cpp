// The host's name, the resolver and the dotted-text conversions of IPv4 addresses.

#include <socketlib/platform/Platform.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace socketlib {
namespace platform {

bool SystemResolveFirstIPv4(const std::string& name, DWORD& ipNet)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // One entry for each address, not one for each socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
    if (rc != 0 || result == nullptr) {
        WSASetLastError(rc == EAI_AGAIN ? WSATRY_AGAIN
                        : rc == EAI_FAIL ? WSANO_RECOVERY
                                         : WSAHOST_NOT_FOUND);
        return false;
    }
    sockaddr_in first;
    std::memcpy(&first, result->ai_addr, sizeof first);
    freeaddrinfo(result);
    ipNet = first.sin_addr.s_addr;
    return true;
}

bool GetHostName(std::string& name)
{
    char buffer[256];
    if (gethostname(buffer, 255) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    buffer[255] = '\0';
    name = buffer;
    return true;
}

std::string IPv4ToText(DWORD ipNet)
{
    in_addr address;
    address.s_addr = ipNet;
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : std::string();
}

DWORD TextToIPv4(const char* text)
{
    return text ? static_cast<DWORD>(inet_addr(text)) : static_cast<DWORD>(INADDR_NONE);
}

}  // namespace platform
}  // namespace socketlib
