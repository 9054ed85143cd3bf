#pragma once

/// @file
/// Where the stream readers' receive buffers go while their connections are idle.

#include <socketlib/platform/Export.h>

#include <cstddef>

namespace socketlib {

/// Where a reader's receive buffer goes while its connection holds no bytes, and where it
/// comes from at the next read: the endpoint passes one in with each read, the reader
/// borrows from it. Implementations belong to the thread that reads; the readers call one
/// on that thread only, during a read.
class SOCKETLIB_API BufferPool {
public:
    virtual ~BufferPool() = default;
    /// A block of nBytes, its bytes unspecified, or null when there is no memory. Whoever
    /// holds it may release it with std::free.
    virtual void* Take(std::size_t nBytes) = 0;
    /// Gives back p, a block of nBytes from Take (or the C heap): kept for a later Take, or
    /// freed.
    virtual void Give(void* p, std::size_t nBytes) = 0;
};

/// Makes a stream reader without a buffer: its first read takes one, from that read's pool
/// when it is given one, as after a give-back. A connection that reads through its thread's
/// pool is made so: accepted and not yet read, it holds no buffer and has touched none.
struct FirstBufferAtFirstRead {};

}  // namespace socketlib
