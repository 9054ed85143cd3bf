#pragma once

// The POSIX backend's poller. Internal to the library.

#include <socketlib/platform/os/Poller.h>

#include <atomic>

namespace socketlib {
namespace platform {

// The poller of one loop on Linux: an epoll set, level-triggered, and an eventfd that
// wakes it. Owns both descriptors; belongs to its loop's thread, bar Wake.
class EpollPoller final : public Poller {
public:
    EpollPoller() = default;
    ~EpollPoller() override;

    bool SystemRearms() const override { return false; }
    bool Open() override;
    bool Add(SOCKET s, unsigned interest, std::uint64_t id) override;
    bool Modify(SOCKET s, unsigned interest, std::uint64_t id) override;
    bool Remove(SOCKET s) override;
    void Wait(int timeoutMs, const PollHandler& handler) override;
    void Wake() override;

private:
    bool Control(int op, SOCKET s, unsigned interest, std::uint64_t id);
    void DrainWake();

    int m_epollFd = -1;
    int m_wakeFd = -1;
    std::atomic<bool> m_wakePending{false};
};

}  // namespace platform
}  // namespace socketlib
