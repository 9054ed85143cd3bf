#pragma once

// Lets a handler delete the object whose notification called it. While a watch is alive the
// object's flag slot points at it; the object's destructor marks the flag (MarkDeleted), and
// the caller, seeing Deleted(), returns without touching the object again. Watches nest: a
// deletion seen by an inner watch reaches every enclosing one. The one guard of every
// endpoint whose handlers may delete it. Internal to the library; used on the thread that
// runs the object's handlers only.

namespace socketlib {
namespace detail {

class DeletionWatch {
public:
    explicit DeletionWatch(bool*& slot) : m_slot(slot), m_outer(slot) { slot = &m_deleted; }
    ~DeletionWatch()
    {
        if (!m_deleted)
            m_slot = m_outer;  // the object lives: give it back its outer watch
        else if (m_outer)
            *m_outer = true;  // the object is gone: every enclosing call must know
    }
    DeletionWatch(const DeletionWatch&) = delete;
    DeletionWatch& operator=(const DeletionWatch&) = delete;

    bool Deleted() const { return m_deleted; }

    // Called by the watched object's destructor with its slot.
    static void MarkDeleted(bool* slot)
    {
        if (slot)
            *slot = true;
    }

private:
    bool*& m_slot;
    bool* m_outer;
    bool m_deleted = false;
};

// Runs call(), which may destroy the watched object (a host's handler): true when the object
// outlived it. What every endpoint's delivery to its hooks goes through.
template <class CallFn>
bool Survives(bool*& slot, CallFn call)
{
    DeletionWatch watch(slot);
    call();
    return !watch.Deleted();
}

// What both TCP connections do around their reader: a handler called from a read may delete
// the connection (the watch's slot) or close it, and the reader's buffers, which a closed
// connection gives back, go only once the read is done with them. slot is the connection's
// watch slot, releasePending its flag of a release put off; on its own thread only.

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
