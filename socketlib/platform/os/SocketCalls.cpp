// The primitives of the contract that are the same BSD socket calls on every system. A
// failure is reported through the backend's SetLastErrorFromSystem.

#include <socketlib/platform/os/SocketCalls.h>

#include <socketlib/platform/os/Platform.h>

namespace socketlib {
namespace platform {

namespace {

// Shared by LocalAddress and PeerAddress; `peer` picks the system call. On failure `address` and
// `port` keep their old values, since both are written only after the call has succeeded. The port
// comes out in host byte order.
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
    port = ntohs(sa.sin_port);
    return true;
}

}  // namespace

void AppendIPv4Addresses(const hostent& entry, std::vector<DWORD>& addresses)
{
    // Each list item is copied below as exactly four bytes, so an entry of another family or
    // length adds nothing. ResolveFirstIPv4 turns a list left empty into WSANO_DATA.
    if (entry.h_addrtype != AF_INET || entry.h_length != sizeof(DWORD) || !entry.h_addr_list)
        return;
    for (char** p = entry.h_addr_list; *p; ++p) {
        DWORD ip;
        // The list holds plain char pointers, which need not be aligned for a DWORD, hence the
        // copy. The bytes stay in network order.
        std::memcpy(&ip, *p, sizeof ip);
        addresses.push_back(ip);
    }
}

bool SetOption(SOCKET s, int level, int name, const void* value, int len)
{
    if (setsockopt(s, level, name, static_cast<const char*>(value), static_cast<socklen_t>(len)) !=
        0) {
        SetLastErrorFromSystem();
        return false;
    }
    return true;
}

bool SetIntOption(SOCKET s, int level, int name, int value)
{
    return SetOption(s, level, name, &value, sizeof value);
}

bool SetNoDelay(SOCKET s) { return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1); }

// Ends traffic in the direction `how` names; the descriptor stays open and must still be closed.
bool ShutdownStream(SOCKET s, int how)
{
    if (shutdown(s, how) != 0) {
        SetLastErrorFromSystem();
        return false;
    }
    return true;
}

// Only ever grows the buffer: with 16384 in place a request for 65536 is set, while with 87380 in
// place it changes nothing and succeeds.
bool RaiseSocketBuffer(SOCKET s, bool forSend, int nBytes)
{
    const int name = forSend ? SO_SNDBUF : SO_RCVBUF;
    int current = 0;
    socklen_t len = sizeof current;
    if (getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&current), &len) != 0) {
        SetLastErrorFromSystem();
        return false;
    }
    // Linux reports twice the size that was asked for (its own bookkeeping included), so
    // asking for nBytes leaves at least nBytes of room there too.
    if (current >= nBytes)
        return true;
    return SetIntOption(s, SOL_SOCKET, name, nBytes);
}

bool SetMulticastTtl(SOCKET s, int ttl)
{
    return SetIntOption(s, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

bool SetMulticastLoop(SOCKET s, bool on)
{
    return SetIntOption(s, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0);
}

// Both addresses are in network byte order; an interfaceIP of 0 lets the system choose the
// interface.
bool JoinMulticastGroup(SOCKET s, DWORD groupIP, DWORD interfaceIP)
{
    ip_mreq mreq;
    std::memset(&mreq, 0, sizeof mreq);
    mreq.imr_multiaddr.s_addr = groupIP;
    mreq.imr_interface.s_addr = interfaceIP;
    return SetOption(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
}

bool GetHostName(std::string& name)
{
    char buffer[256];
    if (gethostname(buffer, 255) != 0) {
        SetLastErrorFromSystem();
        return false;
    }
    // A name cut to fit may come back without a terminator; the call is given 255 bytes, so the
    // last one is free for it.
    buffer[255] = '\0';
    name = buffer;
    return true;
}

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

bool PeerAddress(SOCKET s, std::string& address, UINT& port)
{
    return AddressOf(s, true, address, port);
}

// Hands both buffers to one SendPieces call, so they need not be joined first. The count returned
// spans both: with lengths 4 and 100, a result of 50 means all of the first and 46 bytes of the
// second were taken.
long SendPair(SOCKET s, const void* first, std::size_t firstLen, const void* second,
              std::size_t secondLen)
{
    const SendPiece pieces[] = {{first, firstLen}, {second, secondLen}};
    return SendPieces(s, pieces, 2);
}

}  // namespace platform
}  // namespace socketlib
