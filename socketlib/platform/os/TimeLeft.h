#pragma once

// How long a wait with a deadline may still last. Internal to the library.

#include <chrono>

namespace socketlib {
namespace platform {

// Milliseconds from now until `due`, rounded up so that a wait never ends just before its
// deadline and spins; 0 once it has passed.
inline int MillisecondsUntil(std::chrono::steady_clock::time_point due)
{
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                          due - std::chrono::steady_clock::now())
                          .count();
    return left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
}

}  // namespace platform
}  // namespace socketlib
