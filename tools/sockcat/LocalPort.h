#pragma once

#include <socketlib/platform/Types.h>

namespace sockcat {

// The local port that a socket is bound to (host order), 0 when it cannot be read. The demo
// opens its first multicast member on port 0 and reads back the port the system chose.
// OS call: getsockname.
UINT LocalPort(SOCKET s);

}  // namespace sockcat
