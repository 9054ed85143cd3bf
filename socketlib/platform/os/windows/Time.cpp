// Sleeping.

#include <socketlib/platform/os/Platform.h>

namespace socketlib {
namespace platform {

void SleepMs(DWORD milliseconds) { Sleep(milliseconds); }

}  // namespace platform
}  // namespace socketlib
