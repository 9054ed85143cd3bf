#pragma once

// What the files of the Windows backend share among themselves.

#include <socketlib/platform/Types.h>

namespace socketlib {
namespace platform {

// Forgets that the reader of s was stopped (StopDatagramReader). CloseSocket calls it before
// it releases the handle, which Windows may give to the next socket made. Any thread.
void ForgetStoppedReader(SOCKET s);

}  // namespace platform
}  // namespace socketlib
