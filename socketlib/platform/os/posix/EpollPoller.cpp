#include <socketlib/platform/os/posix/EpollPoller.h>

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/TimeLeft.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace socketlib {
namespace platform {

namespace {

// The wake-up descriptor's tag: no registration has id 0.
constexpr std::uint64_t kWakeTag = 0;
// Reports taken from the system in one wait.
constexpr int kBatch = 256;

// Our bits and the system's, one pair a row.
constexpr struct {
    unsigned ours;
    std::uint32_t system;
} kBits[] = {
    {POLL_READ, EPOLLIN},           {POLL_WRITE, EPOLLOUT},   {POLL_URGENT, EPOLLPRI},
    {POLL_PEER_CLOSED, EPOLLRDHUP}, {POLL_HANG_UP, EPOLLHUP}, {POLL_ERROR, EPOLLERR},
};

std::uint32_t EpollEvents(unsigned interest)
{
    std::uint32_t events = 0;
    for (const auto& bit : kBits)
        if (interest & bit.ours)
            events |= bit.system;
    return events;
}

unsigned ReadyBits(std::uint32_t events)
{
    unsigned ready = 0;
    for (const auto& bit : kBits)
        if (events & bit.system)
            ready |= bit.ours;
    return ready;
}

}  // namespace

// Every notification reaches the loop through its own Wait: the poller never turns it.
std::unique_ptr<Poller> MakePoller(const LoopTurn& /*turn*/)
{
    return std::unique_ptr<Poller>(new EpollPoller);
}

EpollPoller::~EpollPoller()
{
    if (m_epollFd >= 0) {
        close(m_wakeFd);
        close(m_epollFd);
    }
}

bool EpollPoller::Open()
{
    if (m_epollFd >= 0)
        return true;
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (wake < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        SetLastErrorFromErrno(errno);
        if (wake >= 0)
            close(wake);
        close(ep);
        return false;
    }
    m_wakeFd = wake;
    m_epollFd = ep;
    return true;
}

bool EpollPoller::Control(int op, SOCKET s, unsigned interest, std::uint64_t id)
{
    epoll_event ev{};
    ev.events = EpollEvents(interest);
    ev.data.u64 = id;
    if (epoll_ctl(m_epollFd, op, s, &ev) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool EpollPoller::Add(SOCKET s, unsigned interest, std::uint64_t id)
{
    return Control(EPOLL_CTL_ADD, s, interest, id);
}

bool EpollPoller::Modify(SOCKET s, unsigned interest, std::uint64_t id)
{
    return Control(EPOLL_CTL_MOD, s, interest, id);
}

bool EpollPoller::Remove(SOCKET s)
{
    if (epoll_ctl(m_epollFd, EPOLL_CTL_DEL, s, nullptr) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

void EpollPoller::Wake()
{
    if (m_wakeFd < 0 || m_wakePending.exchange(true))
        return;
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = write(m_wakeFd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void EpollPoller::DrainWake()
{
    std::uint64_t count;
    ssize_t n;
    do {
        n = read(m_wakeFd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    m_wakePending.store(false);
}

void EpollPoller::Wait(int timeoutMs, const PollHandler& handler)
{
    using Clock = std::chrono::steady_clock;
    // Only a wait with a limit needs the clock (to go on after a signal); others do not.
    const Clock::time_point deadline =
        timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point();
    // On the stack, so a handler that turns the loop in a nested wait does not overwrite
    // the reports that this wait has still to hand out.
    epoll_event ready[kBatch];
    int waitMs = timeoutMs;
    int n;
    for (;;) {
        n = epoll_wait(m_epollFd, ready, kBatch, waitMs);
        if (n >= 0)
            break;
        if (errno != EINTR)
            return;
        if (timeoutMs > 0)
            waitMs = MillisecondsUntil(deadline);
    }
    for (int i = 0; i < n; ++i) {
        const std::uint64_t id = ready[i].data.u64;
        if (id == kWakeTag)
            DrainWake();
        else
            handler.onReady(handler.context, id, ReadyBits(ready[i].events), 0);
    }
}

}  // namespace platform
}  // namespace socketlib
