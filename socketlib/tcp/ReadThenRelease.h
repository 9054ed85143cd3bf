#pragma once

// What both TCP connections do around their reader: a handler called from a read may delete
// the connection (the watch's slot) or close it, and the reader's buffers, which a closed
// connection gives back, go only once the read is done with them. slot is the connection's
// watch slot, releasePending its flag of a release put off; on its own thread only. Internal
// to the library.

#include <socketlib/platform/loop/DeletionWatch.h>

namespace socketlib {
namespace detail {

// One read notification: read() makes one read; if a handler closed the connection
// meanwhile, release() gives back the buffers afterwards, unless the connection is gone or
// this is a nested read whose outer one still uses them.
template <class ReadFn, class ReleaseFn>
void ReadThenRelease(bool*& slot, bool& releasePending, ReadFn read, ReleaseFn release)
{
    {
        DeletionWatch watch(slot);
        read();
        if (watch.Deleted())
            return;
    }
    if (releasePending && !slot) {
        releasePending = false;
        release();
    }
}

// The connection was closed: its buffers go now, or after the read under way.
template <class ReleaseFn>
void ReleaseAfterRead(bool* slot, bool& releasePending, ReleaseFn release)
{
    if (slot)
        releasePending = true;
    else
        release();
}

}  // namespace detail
}  // namespace socketlib
