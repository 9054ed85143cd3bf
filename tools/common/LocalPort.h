#pragma once

// The port that the system gave a socket bound to port 0, read back through the library's
// own export, so that a tool learns where a receiver it opened listens. Any thread.

#include <socketlib/platform/Types.h>

namespace tools {

// The local port of s; 0 when it cannot be read.
UINT LocalPort(SOCKET s);

}  // namespace tools
