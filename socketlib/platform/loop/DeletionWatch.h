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

}  // namespace detail
}  // namespace socketlib
