#pragma once

// What both stream readers do around a read that may give their buffer back. Internal to
// the library.

#include <socketlib/wire/BufferPool.h>

namespace socketlib {
namespace detail {

// The handling of one read of a reader whose buffer may go back to pPool: read() delivers
// what arrived and returns false when the sink did, and may destroy the reader (its
// destructor then marks *pReading); afterwards, if the reader lives and a pool was given,
// giveBack(*pPool) runs, but only at the end of the outermost read, since a read nested in a
// handler runs while the outer one still uses the buffer. pReading is the reader's slot,
// null while no read runs. False when the sink returned false or the reader is gone.
template <class ReadFn, class GiveBackFn>
bool ReadThenGiveBack(bool*& pReading, BufferPool* pPool, ReadFn read, GiveBackFn giveBack)
{
    if (pReading != nullptr)
        return read();
    bool bGone = false;
    pReading = &bGone;
    const bool bSinkLives = read();
    if (bGone)
        return false;
    pReading = nullptr;
    if (pPool != nullptr)
        giveBack(*pPool);
    return bSinkLives;
}

}  // namespace detail
}  // namespace socketlib
