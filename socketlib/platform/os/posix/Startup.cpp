// Start-up of the system's sockets, which need none here beyond the version check, and the
// start-up messages on standard error.

#include <socketlib/platform/os/Platform.h>

#include <cstdio>
#include <string>

namespace socketlib {
namespace platform {

int SystemStartSocketLayer(WORD wVersionRequested)
{
    // Version 2.2 is what this layer offers; as with Winsock 2, every request from 1.0 up is
    // served, and one below 1.0 cannot be met.
    return (wVersionRequested & 0xFFu) == 0 ? WSAVERNOTSUPPORTED : 0;
}

void SystemStopSocketLayer() {}

void ShowMessage(const char* utf8Text)
{
    // One write for the whole line, so messages of two threads do not interleave.
    std::string line(utf8Text ? utf8Text : "");
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void SetLibraryStartupResult(bool /*succeeded*/) {}

}  // namespace platform
}  // namespace socketlib
