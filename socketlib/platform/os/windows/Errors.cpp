// The calling thread's last error after a failed system call. Winsock and Win32 keep it
// themselves, in the one per-thread value that WSAGetLastError and GetLastError read.

#include <socketlib/platform/os/Platform.h>

namespace socketlib {
namespace platform {

void SetLastErrorFromSystem() {}

}  // namespace platform
}  // namespace socketlib
