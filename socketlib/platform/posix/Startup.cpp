// Start-up of the system's sockets, which need none here beyond the version check, and the
// start-up messages on standard error.

#include <socketlib/platform/Platform.h>

#include <cstdio>
#include <string>

namespace socketlib {
namespace platform {

int SystemStartSocketLayer(WORD wVersionRequested)
{
    // Version 2.2 is what this layer offers; a request below 1.1 cannot be met, as with
    // Winsock 2.
    const unsigned major = wVersionRequested & 0xFFu;
    const unsigned minor = (wVersionRequested >> 8) & 0xFFu;
    return major == 0 || (major == 1 && minor == 0) ? WSAVERNOTSUPPORTED : 0;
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
