#include <socketlib/platform/SendGate.h>

namespace socketlib {

void SendGate::WaitUntilIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_idle.wait(lock, [this] { return (m_state.load(std::memory_order_acquire) & ~kShut) == 0; });
}

// The last send out of a shut gate wakes the owner; taking the lock first means the owner
// is either before its look at the count or inside its wait, never between the two.
void SendGate::NotifyIdle()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle.notify_all();
}

}  // namespace socketlib
