#pragma once

#include <socketlib/platform/Export.h>

#include <cstddef>

namespace socketlib {

// How the wire readers take their buffers: nBytes zero-filled bytes, or null when there is
// no memory. Whatever it returns is released with std::free. The readers take one as a
// constructor argument so that a test can make any allocation fail.
using AllocZeroedFn = void* (*)(std::size_t nBytes);

// The C heap's zero-filled allocation (calloc); never null for 0 bytes unless out of memory.
SOCKETLIB_API void* AllocZeroed(std::size_t nBytes);

}  // namespace socketlib
