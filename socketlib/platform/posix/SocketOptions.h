#pragma once

// Socket options for the POSIX backend's own files: setsockopt, with a failure in the
// calling thread's last error.

#include <socketlib/platform/Types.h>

#include <sys/socket.h>

namespace socketlib {
namespace platform {

bool SetOption(SOCKET s, int level, int name, const void* value, socklen_t len);
bool SetIntOption(SOCKET s, int level, int name, int value);

}  // namespace platform
}  // namespace socketlib
