#pragma once

// What both TCP connections do around their reader: a handler called from a read may delete
// the connection (the watch's slot) or close it, and the reader's buffers, which a closed
// connection gives back, go only once the read is done with them. slot is the connection's
// watch slot, releasePending its flag of a release put off; on its own thread only. Internal
// to the library.

#include <socketlib/platform/loop/BufferCache.h>
#include <socketlib/platform/loop/DeletionWatch.h>
#include <socketlib/wire/BufferPool.h>
#include <socketlib/wire/MessageSink.h>

#include <cstddef>

namespace socketlib {
namespace detail {

// Where a connection's reader hands each message during one read notification: the host's
// HandleData. It watches the connection from its making to its end, so that a handler may
// delete it: Deliver then returns false and the reader stops. Make it before the push and
// keep it until the read is done.
template <class Connection>
class HandlerSink final : public MessageSink {
public:
    HandlerSink(Connection& connection, bool*& slot) : m_connection(connection), m_watch(slot) {}

    bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        m_connection.HandleData(dwDataLen, pData, wDataType);
        return !m_watch.Deleted();
    }

private:
    Connection& m_connection;
    DeletionWatch m_watch;
};

// The buffers that the connection's thread keeps for idle connections, as the pool its
// reader takes from and gives back to during one read. Made on the stack for the read.
class ReadPool final : public BufferPool {
public:
    explicit ReadPool(platform::BufferCache* cache) : m_cache(cache) {}

    // The pool to hand the reader: null when the thread keeps none (no loop).
    BufferPool* Get() { return m_cache != nullptr ? this : nullptr; }

    void* Take(std::size_t nBytes) override { return m_cache->Take(nBytes); }
    void Give(void* p, std::size_t nBytes) override { m_cache->Give(p, nBytes); }

private:
    platform::BufferCache* const m_cache;
};

// After a read notification that the connection outlived: true when a handler closed it
// meanwhile and its buffers are to go now; false inside a nested read, whose outer one still
// uses them.
inline bool ReleaseDue(const bool* slot, bool& releasePending)
{
    if (!releasePending || slot)
        return false;
    releasePending = false;
    return true;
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
