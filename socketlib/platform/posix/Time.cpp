// Sleeping.

#include <socketlib/platform/Platform.h>

#include <cerrno>
#include <ctime>

namespace socketlib {
namespace platform {

void SleepMs(DWORD milliseconds)
{
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // A signal ends nanosleep early; the rest of the time is slept again.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
}  // namespace socketlib
