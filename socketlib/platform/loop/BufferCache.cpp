#include <socketlib/platform/loop/BufferCache.h>

#include <cstdlib>

namespace socketlib {
namespace platform {

BufferCache::~BufferCache()
{
    for (int i = 0; i < m_nKept; ++i)
        std::free(m_slots[i].p);
}

void* BufferCache::Take(std::size_t nBytes)
{
    // The block given back last is the likeliest to be in the processor's cache still.
    for (int i = m_nKept - 1; i >= 0; --i) {
        if (m_slots[i].nBytes != nBytes)
            continue;
        void* const p = m_slots[i].p;
        for (int j = i + 1; j < m_nKept; ++j)
            m_slots[j - 1] = m_slots[j];
        --m_nKept;
        return p;
    }
    return std::malloc(nBytes != 0 ? nBytes : 1);
}

void BufferCache::Give(void* p, std::size_t nBytes)
{
    int nSame = 0;
    for (int i = 0; i < m_nKept; ++i)
        nSame += m_slots[i].nBytes == nBytes ? 1 : 0;
    if (p == nullptr || nSame >= kPerSize || m_nKept == kSlots) {
        std::free(p);
        return;
    }
    m_slots[m_nKept++] = Slot{p, nBytes};
}

}  // namespace platform
}  // namespace socketlib
