#pragma once

#include <socketlib/platform/Export.h>

#include <cstddef>

namespace socketlib {
namespace platform {

// The receive buffers that one thread's connections gave back while they held no bytes,
// kept for the next read of any of them: at most kPerSize blocks of each size and kSlots
// in all, so a thread whose connections all go idle keeps a few buffers, not one each.
// What it cannot keep it frees. It owns the blocks it keeps and frees them when it is
// destroyed: each thread's loop owns one, which goes when the thread ends. Used on that
// thread only.
class SOCKETLIB_API BufferCache final {
public:
    static constexpr int kPerSize = 4;
    static constexpr int kSlots = 8;

    BufferCache() = default;
    ~BufferCache();
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;

    // A kept block of nBytes, or else a new one from the C heap (not zero-filled).
    void* Take(std::size_t nBytes);
    // Keeps p, a block of nBytes from Take or the C heap, or frees it.
    void Give(void* p, std::size_t nBytes);

    // Blocks kept now.
    int Kept() const { return m_nKept; }

private:
    struct Slot {
        void* p;
        std::size_t nBytes;
    };
    Slot m_slots[kSlots] = {};
    int m_nKept = 0;  // the first m_nKept slots hold blocks
};

}  // namespace platform
}  // namespace socketlib
