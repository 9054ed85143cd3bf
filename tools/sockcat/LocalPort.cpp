/*
 * Asks the system for a socket's own IPv4 address and returns the port, converted from network
 * byte order.
 */
#include "LocalPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace sockcat {

UINT LocalPort(SOCKET s)
{
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (s == INVALID_SOCKET || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return 0;
    return ntohs(addr.sin_port);
}

}  // namespace sockcat
