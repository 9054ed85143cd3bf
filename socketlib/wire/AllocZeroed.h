#pragma once

/// @file
/// How the wire readers take and resize their buffers.

#include <socketlib/platform/Export.h>

#include <cstddef>

namespace socketlib {

/// How the wire readers take their buffers: nBytes zero-filled bytes, or null when there is
/// no memory. Whatever it returns is released with std::free. The readers take one as a
/// constructor argument so that a test can make any allocation fail.
using AllocZeroedFn = void* (*)(std::size_t nBytes);

/// The C heap's zero-filled allocation (calloc); never null for 0 bytes unless out of memory.
SOCKETLIB_API void* AllocZeroed(std::size_t nBytes);

/// How the frame reader grows and shrinks its buffer: the block p made nBytes long, its bytes
/// kept up to the smaller of the two sizes (those past the old size are not zeroed); null when
/// there is no memory, p then unchanged. A seam as AllocZeroedFn is.
using ResizeFn = void* (*)(void* p, std::size_t nBytes);

/// The C heap's realloc, which moves a large block by remapping its pages instead of copying
/// them and faulting in a second block.
SOCKETLIB_API void* Resize(void* p, std::size_t nBytes);

}  // namespace socketlib
