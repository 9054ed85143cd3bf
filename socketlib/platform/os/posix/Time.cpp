// Sleeping.

#include <socketlib/platform/os/Platform.h>

#include <cerrno>
#include <ctime>

namespace socketlib {
namespace platform {

void SleepMs(DWORD milliseconds)
{
    // Sleeping to an absolute time, so that signals, however many, neither end the sleep
    // early nor stretch it.
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += static_cast<time_t>(milliseconds / 1000);
    until.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace platform
}  // namespace socketlib
