// The primitives of the contract that are the same BSD socket calls on every system. A
// failure is reported through the backend's SetLastErrorFromSystem.

#include <socketlib/platform/SocketCalls.h>

#include <socketlib/platform/Platform.h>

namespace socketlib {
namespace platform {

namespace {

// Serves LocalAddress and PeerAddress, which differ only in `peer`. On failure `address` and
// `port` keep their old values, since both are written only after the call succeeds.
bool AddressOf(SOCKET s, bool peer, std::string& address, UINT& port)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    std::memset(&sa, 0, sizeof sa);
    auto* name = reinterpret_cast<sockaddr*>(&sa);
    if ((peer ? getpeername(s, name, &len) : getsockname(s, name, &len)) != 0) {
        SetLastErrorFromSystem();
        return false;
    }
    address = IPv4ToText(sa.sin_addr.s_addr);
    // The port arrives in network byte order: the bytes 0x1F 0x90 become 8080 on any host.
    port = ntohs(sa.sin_port);
    return true;
}

}  // namespace

void AppendIPv4Addresses(const hostent& entry, std::vector<DWORD>& addresses)
{
    // The length check also guards the copy below, which reads exactly four bytes from each entry.
    // A result of another family adds nothing.
    if (entry.h_addrtype != AF_INET || entry.h_length != sizeof(DWORD) || !entry.h_addr_list)
        return;
    // A null pointer ends the list. The entries are plain char pointers with no promise of
    // alignment, hence memcpy; the addresses stay in network byte order.
    for (char** p = entry.h_addr_list; *p; ++p) {
        DWORD ip;
        std::memcpy(&ip, *p, sizeof ip);
        addresses.push_back(ip);
    }
}

bool SetOption(SOCKET s, int level, int name, const void* value, int len)
{
    if (setsockopt(s, level, name, static_cast<const char*>(value), static_cast<socklen_t>(len)) != 0) {
        SetLastErrorFromSystem();
        return false;
    }
    return true;
}

bool SetIntOption(SOCKET s, int level, int name, int value)
{
    return SetOption(s, level, name, &value, sizeof value);
}

bool GetHostName(std::string& name)
{
    char buffer[256];
    // A name that is cut short may come back without a terminator, so the last byte is kept out of
    // the call and set to zero below.
    if (gethostname(buffer, 255) != 0) {
        SetLastErrorFromSystem();
        return false;
    }
    buffer[255] = '\0';
    name = buffer;
    return true;
}

// Null yields INADDR_NONE, as malformed text does, so callers have one value to test.
DWORD TextToIPv4(const char* text)
{
    return text ? static_cast<DWORD>(inet_addr(text)) : static_cast<DWORD>(INADDR_NONE);
}

// A failed query counts as not listening.
bool IsListening(SOCKET s)
{
    int value = 0;
    socklen_t len = sizeof value;
    return getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&value), &len) == 0 &&
           value != 0;
}

bool LocalAddress(SOCKET s, std::string& address, UINT& port)
{
    return AddressOf(s, false, address, port);
}

// Fails on a socket that has no peer, with the last error set.
bool PeerAddress(SOCKET s, std::string& address, UINT& port)
{
    return AddressOf(s, true, address, port);
}

}  // namespace platform
}  // namespace socketlib
