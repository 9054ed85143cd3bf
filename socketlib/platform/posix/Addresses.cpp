// The host's name, the resolver and the dotted-text conversions of IPv4 addresses.

#include <socketlib/platform/Platform.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    // The buffer doubles from 1024 bytes while the call reports ERANGE, up to 1048576 (ten
    // doublings). The entry's pointers lead into work, so it must not be resized or freed before
    // the addresses are copied.
    while ((rc = gethostbyname_r(name.c_str(), &entry, work.data(), work.size(), &result, &error)) == ERANGE &&
           work.size() < (1u << 20))
        work.resize(work.size() * 2);
    // An unknown name can come back with rc 0 and a null result, so both are tested.
    if (rc != 0 || result == nullptr) {
        WSASetLastError(error == TRY_AGAIN     ? WSATRY_AGAIN
                        : error == NO_RECOVERY ? WSANO_RECOVERY
                        : error == NO_DATA     ? WSANO_DATA
                                               : WSAHOST_NOT_FOUND);
        return false;
    }
    if (result->h_addrtype == AF_INET && result->h_length == sizeof(DWORD)) {
        for (char** p = result->h_addr_list; *p; ++p) {
            DWORD ip;
            // Copied bytewise, since a char pointer promises no DWORD alignment; the address stays
            // in network order.
            std::memcpy(&ip, *p, sizeof ip);
            addresses.push_back(ip);
        }
    }
    return true;
}

bool GetHostName(std::string& name)
{
    char buffer[256];
    if (gethostname(buffer, 255) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // A name cut to fit may come without a terminator; byte 255, never offered to gethostname,
    // holds one.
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
