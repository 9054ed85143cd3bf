#pragma once

// What both stream readers do around a read that may give their buffer back. Internal to
// the library.

#include <socketlib/wire/BufferPool.h>

namespace socketlib {
namespace detail {

// One read of a reader whose buffer may go back to pPool: read() reads and delivers, and may
// destroy the reader (its destructor then marks *pReading); afterwards, if the reader lives
// and a pool was given, giveBack(*pPool) runs, but only at the end of the outermost read,
// since a read nested in a handler runs while the outer one still uses the buffer.
// pReading is the reader's slot, null while no read runs.
template <class ReadFn, class GiveBackFn>
void ReadThenGiveBack(bool*& pReading, BufferPool* pPool, ReadFn read, GiveBackFn giveBack)
{
    if (pReading != nullptr) {
        read();
        return;
    }
    bool bGone = false;
    pReading = &bGone;
    read();
    if (bGone)
        return;
    pReading = nullptr;
    if (pPool != nullptr)
        giveBack(*pPool);
}

}  // namespace detail
}  // namespace socketlib
