/*
 * Reads a socket's local address through the platform layer and keeps only the port.
 */
#include <tools/common/LocalPort.h>

#include <socketlib/platform/os/Platform.h>

#include <string>

namespace tools {

UINT LocalPort(SOCKET s)
{
    std::string address;
    UINT port = 0;
    return socketlib::platform::LocalAddress(s, address, port) ? port : 0;
}

}  // namespace tools
