// The epoll backend of EventLoop, and the registrations through which sockets reach it.

#include <socketlib/platform/AsyncSocket.h>
#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/Platform.h>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace socketlib {

using platform::SocketRole;

// The loop's record of one open socket: which notifications are armed and how the
// descriptor is watched. Owned by the loop's slot table, which the socket's Close empties;
// touched on the loop's thread only, bar the fields fixed at construction.
class SocketRegistration {
public:
    SocketRegistration(CAsyncSocket& owner, EventLoop::Impl& loopImpl, EventLoop& loopObject,
                       std::uint32_t gen)
        : socket(&owner), impl(&loopImpl), loop(&loopObject), fd(owner.m_hSocket),
          generation(gen), events(owner.m_lEvent)
    {
    }

    static EventLoop::Impl& ImplOf(EventLoop& loop) { return *loop.m_impl; }
    // The loop is going away: the socket keeps its descriptor but no longer has a loop.
    void Orphan() { socket->m_pRegistration = nullptr; }

    CAsyncSocket* const socket;
    EventLoop::Impl* const impl;
    EventLoop* const loop;
    const int fd;
    const std::uint32_t generation;
    const long events;  // the FD_ bits asked for at Create

    SocketRole role = SocketRole::Stream;
    bool watched = false;      // in the epoll set
    bool ended = false;        // closed by the peer or failed to connect: never watched again
    bool dispatching = false;  // a handler of this socket runs; interest is updated after it
    bool readArmed = false;
    bool writeArmed = false;
    bool oobArmed = false;
    bool acceptArmed = false;
    std::uint32_t interest = 0;  // the epoll mask while watched
    int connectionError = 0;     // a failed read's error, for the close notification
    std::uint64_t lastRound = 0; // the latest round that dispatched an event of this socket
};

class EventLoop::Impl {
public:
    Impl();
    ~Impl();

    void RunOnce(int timeoutMs);
    void Wake();

    SocketRegistration* Register(CAsyncSocket& socket, EventLoop& loop);
    void Unregister(SocketRegistration* reg);
    bool Watch(SocketRegistration* reg, SocketRole role);
    void Rearm(SocketRegistration* reg, long fdBits, int connectionError);
    // Rearm for a socket named by descriptor and generation: posted from other threads.
    void RearmIfCurrent(int fd, std::uint32_t generation, long fdBits, int connectionError);
    // Rearm once delayMs have passed, if the socket is still open then. Loop thread only.
    void RearmLater(SocketRegistration* reg, long fdBits, int delayMs);

    const std::thread::id owner = std::this_thread::get_id();
    std::atomic<bool> quit{false};
    std::mutex postedMutex;  // also held while the wake-up descriptor is written or closed
    std::vector<std::function<void()>> posted;  // guarded by postedMutex
    std::atomic<bool> hasPosted{false};          // set with posted, cleared when it is taken

private:
    static constexpr int kBatch = 256;

    bool IsCurrent(int fd, std::uint32_t generation) const
    {
        return fd >= 0 && static_cast<std::size_t>(fd) < slots.size() && slots[fd] &&
               slots[fd]->generation == generation;
    }
    void Dispatch(SocketRegistration* reg, std::uint32_t revents, std::uint64_t round);
    void UpdateInterest(SocketRegistration* reg);
    void Unwatch(SocketRegistration* reg);
    bool OpenDescriptors();
    void DrainWake();
    void RunPosted();

    int epollFd = -1;
    int wakeFd = -1;
    std::atomic<bool> wakePending{false};
    std::vector<std::unique_ptr<SocketRegistration>> slots;  // indexed by descriptor
    std::uint32_t nextGeneration = 1;
    std::uint64_t rounds = 0;  // rounds that have collected events, nested ones included

    // Re-arms that wait for a deadline (an accept that failed for want of descriptors).
    struct LaterRearm {
        int fd;
        std::uint32_t generation;
        long fdBits;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<LaterRearm> later;
    int MillisecondsToNextRearm(int timeoutMs) const;
    void RunDueRearms();
};

namespace {

// The eventfd's epoll tag: generation 0, which no registration has.
std::uint64_t Tag(int fd, std::uint32_t generation)
{
    return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

}  // namespace

EventLoop::Impl::Impl() { OpenDescriptors(); }

bool EventLoop::Impl::OpenDescriptors()
{
    if (epollFd >= 0)
        return true;
    // Out of descriptors, a loop cannot watch anything: its sockets then refuse to be made,
    // and it tries again on later use.
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
        platform::SetLastErrorFromErrno(errno);
        return false;
    }
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Tag(wake, 0);
    if (wake < 0 || epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
        platform::SetLastErrorFromErrno(errno);
        if (wake >= 0)
            close(wake);
        close(ep);
        return false;
    }
    std::lock_guard<std::mutex> lock(postedMutex);
    wakeFd = wake;
    epollFd = ep;
    return true;
}

EventLoop::Impl::~Impl()
{
    // Sockets that outlive their thread's loop keep their descriptors and get no more
    // notifications.
    for (auto& slot : slots)
        if (slot)
            slot->Orphan();
    // A thread that has just quit or posted to this loop may still be writing the wake-up
    // descriptor: it does so under the mutex, so the descriptor is closed only after it.
    std::lock_guard<std::mutex> lock(postedMutex);
    if (epollFd >= 0) {
        close(wakeFd);
        close(epollFd);
    }
}

// Called with postedMutex held.
void EventLoop::Impl::Wake()
{
    if (wakeFd < 0 || wakePending.exchange(true))
        return;
    const std::uint64_t one = 1;
    ssize_t n;
    do {
        n = write(wakeFd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void EventLoop::Impl::DrainWake()
{
    std::uint64_t count;
    ssize_t n;
    do {
        n = read(wakeFd, &count, sizeof count);
    } while (n < 0 && errno == EINTR);
    wakePending.store(false);
}

void EventLoop::Impl::RunPosted()
{
    // A local batch, so that work which turns the loop itself (a nested round) is safe; work
    // posted meanwhile goes to a later round.
    // Most rounds have nothing posted: they take no lock. Work posted after this look is
    // not missed, since its wake-up ends the next wait at once.
    if (!hasPosted.load(std::memory_order_acquire))
        return;
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(postedMutex);
        batch.swap(posted);
        hasPosted.store(false, std::memory_order_relaxed);
    }
    for (auto& fn : batch)
        fn();
}

void EventLoop::Impl::RunOnce(int timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    // Only a wait with a limit needs the clock (to go on after a signal); Run's waits do not.
    const Clock::time_point deadline =
        timeoutMs > 0 ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point();
    if (!OpenDescriptors()) {
        // Nothing can be watched: only posted work runs, checked every few milliseconds.
        const int kRetryMs = 10;
        platform::SleepMs(static_cast<DWORD>(
            timeoutMs < 0 || timeoutMs > kRetryMs ? kRetryMs : timeoutMs));
        RunPosted();
        return;
    }
    // On the stack, so a handler that turns the loop in a nested round does not overwrite
    // the events that this round has still to dispatch.
    epoll_event ready[kBatch];
    int waitMs = MillisecondsToNextRearm(timeoutMs);
    int n;
    for (;;) {
        n = epoll_wait(epollFd, ready, kBatch, waitMs);
        if (n >= 0)
            break;
        if (errno != EINTR) {
            n = 0;
            break;
        }
        if (timeoutMs > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            waitMs = left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000);
        }
        waitMs = MillisecondsToNextRearm(waitMs);
    }
    const std::uint64_t round = ++rounds;
    const std::uint64_t wakeTag = Tag(wakeFd, 0);
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = ready[i].data.u64;
        if (tag == wakeTag) {
            DrainWake();
            continue;
        }
        const int fd = static_cast<int>(static_cast<std::uint32_t>(tag));
        const std::uint32_t generation = static_cast<std::uint32_t>(tag >> 32);
        // An event of a socket closed earlier in this round, whose descriptor may already
        // belong to a new socket, is dropped here.
        if (IsCurrent(fd, generation))
            Dispatch(slots[fd].get(), ready[i].events, round);
    }
    RunDueRearms();
    RunPosted();
}

int EventLoop::Impl::MillisecondsToNextRearm(int timeoutMs) const
{
    if (later.empty())
        return timeoutMs;
    int waitMs = timeoutMs;
    const auto now = std::chrono::steady_clock::now();
    for (const LaterRearm& r : later) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(r.due - now).count();
        const int ms = left <= 0 ? 0 : static_cast<int>((left + 999) / 1000);
        if (waitMs < 0 || ms < waitMs)
            waitMs = ms;
    }
    return waitMs;
}

void EventLoop::Impl::RunDueRearms()
{
    if (later.empty())
        return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<LaterRearm> due;
    for (auto it = later.begin(); it != later.end();) {
        if (it->due <= now) {
            due.push_back(*it);
            it = later.erase(it);
        } else {
            ++it;
        }
    }
    for (const LaterRearm& r : due)
        RearmIfCurrent(r.fd, r.generation, r.fdBits, 0);
}

void EventLoop::Impl::RearmLater(SocketRegistration* reg, long fdBits, int delayMs)
{
    later.push_back({reg->fd, reg->generation, fdBits,
                     std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs)});
}

void EventLoop::Impl::Dispatch(SocketRegistration* reg, std::uint32_t revents,
                               std::uint64_t round)
{
    // A nested round (a handler turning the loop) has dispatched fresher news of this
    // socket than this round collected.
    if (reg->lastRound > round)
        return;
    reg->lastRound = round;
    // A handler may close or delete this socket or any other: after each one, the slot is
    // looked up again before anything of the registration or the socket is touched.
    const int fd = reg->fd;
    const std::uint32_t generation = reg->generation;
    CAsyncSocket* const socket = reg->socket;
    reg->dispatching = true;

    if (reg->role == SocketRole::Connecting) {
        int error = platform::PendingSocketError(fd);
        if (error == 0 && (revents & (EPOLLERR | EPOLLHUP)))
            error = WSAECONNREFUSED;
        if (error == 0) {
            reg->role = SocketRole::Stream;
            platform::SetNoDelay(fd);
        } else {
            Unwatch(reg);
            reg->ended = true;
        }
        if (reg->events & FD_CONNECT) {
            socket->OnConnect(error);
            if (!IsCurrent(fd, generation))
                return;
        }
        if (error != 0) {
            reg->dispatching = false;
            return;
        }
        // A fresh connection is writable: the write notification follows below.
    }

    if ((revents & EPOLLPRI) && reg->oobArmed) {
        reg->oobArmed = false;
        socket->OnOutOfBandData(0);
        if (!IsCurrent(fd, generation))
            return;
    }

    if (reg->role == SocketRole::Listening) {
        if ((revents & EPOLLIN) && reg->acceptArmed) {
            reg->acceptArmed = false;
            socket->OnAccept(0);
            if (!IsCurrent(fd, generation))
                return;
        }
    } else {
        const bool hangUp = (revents & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
        // Bytes that arrived before the hang-up are offered before it is reported.
        const bool offerData =
            reg->readArmed && (revents & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) &&
            (!hangUp || platform::BytesWaiting(fd) > 0);
        if (offerData) {
            reg->readArmed = false;
            socket->OnReceive(0);
            if (!IsCurrent(fd, generation))
                return;
        } else if (hangUp) {
            // Reported once; the descriptor then leaves the epoll set, so a peer that has
            // gone never wakes the loop again.
            int error = platform::PendingSocketError(fd);
            if (error == 0)
                error = reg->connectionError;
            Unwatch(reg);
            reg->ended = true;
            if (reg->events & FD_CLOSE) {
                socket->OnClose(error);
                if (!IsCurrent(fd, generation))
                    return;
            }
        }
        if ((revents & EPOLLOUT) && reg->writeArmed && !reg->ended) {
            reg->writeArmed = false;
            socket->OnSend(0);
            if (!IsCurrent(fd, generation))
                return;
        }
    }
    reg->dispatching = false;
    UpdateInterest(reg);
}

void EventLoop::Impl::UpdateInterest(SocketRegistration* reg)
{
    if (!reg->watched || reg->dispatching)
        return;
    std::uint32_t want = 0;
    if (reg->role == SocketRole::Listening) {
        if (reg->acceptArmed)
            want |= EPOLLIN;
    } else {
        // The peer's close is always watched, so that it is seen while reads are disarmed.
        want |= EPOLLRDHUP;
        if (reg->readArmed)
            want |= EPOLLIN;
        if (reg->oobArmed)
            want |= EPOLLPRI;
        if (reg->writeArmed || reg->role == SocketRole::Connecting)
            want |= EPOLLOUT;
    }
    if (want == reg->interest)
        return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = Tag(reg->fd, reg->generation);
    if (epoll_ctl(epollFd, EPOLL_CTL_MOD, reg->fd, &ev) == 0)
        reg->interest = want;
}

void EventLoop::Impl::Unwatch(SocketRegistration* reg)
{
    if (!reg->watched)
        return;
    epoll_ctl(epollFd, EPOLL_CTL_DEL, reg->fd, nullptr);
    reg->watched = false;
    reg->interest = 0;
}

SocketRegistration* EventLoop::Impl::Register(CAsyncSocket& socket, EventLoop& loop)
{
    if (!OpenDescriptors())
        return nullptr;
    const int fd = socket.m_hSocket;
    if (static_cast<std::size_t>(fd) >= slots.size())
        slots.resize(static_cast<std::size_t>(fd) + 1);
    if (slots[fd]) {
        // The descriptor was closed behind the old socket's back; that socket loses its loop.
        Unwatch(slots[fd].get());
        slots[fd]->Orphan();
    }
    // Generation 0 marks the wake-up descriptor.
    if (nextGeneration == 0)
        nextGeneration = 1;
    slots[fd].reset(new SocketRegistration(socket, *this, loop, nextGeneration++));
    return slots[fd].get();
}

void EventLoop::Impl::Unregister(SocketRegistration* reg)
{
    Unwatch(reg);
    slots[reg->fd].reset();
}

bool EventLoop::Impl::Watch(SocketRegistration* reg, SocketRole role)
{
    reg->role = role;
    reg->ended = false;
    reg->readArmed = (reg->events & FD_READ) != 0 && role != SocketRole::Listening;
    reg->oobArmed = (reg->events & FD_OOB) != 0 && role != SocketRole::Listening;
    reg->writeArmed = (reg->events & FD_WRITE) != 0 && role != SocketRole::Listening;
    reg->acceptArmed = (reg->events & FD_ACCEPT) != 0 && role == SocketRole::Listening;
    if (!reg->watched) {
        epoll_event ev{};
        ev.events = 0;
        ev.data.u64 = Tag(reg->fd, reg->generation);
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, reg->fd, &ev) != 0) {
            platform::SetLastErrorFromErrno(errno);
            return false;
        }
        reg->watched = true;
        reg->interest = 0;
    }
    UpdateInterest(reg);
    return true;
}

void EventLoop::Impl::Rearm(SocketRegistration* reg, long fdBits, int connectionError)
{
    if (connectionError != 0)
        reg->connectionError = connectionError;
    const long bits = fdBits & reg->events;
    if (reg->role == SocketRole::Listening) {
        if (bits & FD_ACCEPT)
            reg->acceptArmed = true;
    } else {
        if (bits & FD_READ)
            reg->readArmed = true;
        if (bits & FD_OOB)
            reg->oobArmed = true;
        if (bits & FD_WRITE)
            reg->writeArmed = true;
    }
    // Inside the socket's own handler this costs no system call: the interest is brought up
    // to date once the handler returns.
    UpdateInterest(reg);
}

void EventLoop::Impl::RearmIfCurrent(int fd, std::uint32_t generation, long fdBits,
                                     int connectionError)
{
    if (IsCurrent(fd, generation))
        Rearm(slots[fd].get(), fdBits, connectionError);
}

// ---- EventLoop --------------------------------------------------------------------------

EventLoop::EventLoop() : m_impl(new Impl) {}

EventLoop::~EventLoop() = default;

EventLoop& EventLoop::Current()
{
    thread_local std::unique_ptr<EventLoop> t_loop;
    if (!t_loop)
        t_loop.reset(new EventLoop);
    return *t_loop;
}

void EventLoop::Run()
{
    while (!m_impl->quit.exchange(false))
        m_impl->RunOnce(-1);
}

bool EventLoop::RunFor(int milliseconds)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (m_impl->quit.exchange(false))
            return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        // Rounded up, so the last round does not end just before the deadline and spin.
        m_impl->RunOnce(left.count() <= 0 ? 0 : static_cast<int>((left.count() + 999) / 1000));
        if (Clock::now() >= deadline)
            return m_impl->quit.exchange(false);
    }
}

void EventLoop::RunOnce(int timeoutMs) { m_impl->RunOnce(timeoutMs); }

void EventLoop::Quit()
{
    // Once the flag is set the owner may end its loop at any moment; the wake-up is written
    // under the mutex that the loop's destruction waits for.
    std::lock_guard<std::mutex> lock(m_impl->postedMutex);
    m_impl->quit.store(true);
    m_impl->Wake();
}

void EventLoop::Post(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(m_impl->postedMutex);
    m_impl->posted.push_back(std::move(fn));
    m_impl->hasPosted.store(true, std::memory_order_release);
    m_impl->Wake();
}

bool EventLoop::IsInLoopThread() const { return m_impl->owner == std::this_thread::get_id(); }

// ---- The poller part of the platform contract --------------------------------------------

namespace platform {

SocketRegistration* RegisterSocket(CAsyncSocket& socket)
{
    EventLoop& loop = EventLoop::Current();
    return SocketRegistration::ImplOf(loop).Register(socket, loop);
}

void UnregisterSocket(SocketRegistration* reg)
{
    if (reg)
        reg->impl->Unregister(reg);
}

bool WatchSocket(SocketRegistration* reg, SocketRole role)
{
    if (!reg) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    return reg->impl->Watch(reg, role);
}

void RearmSocket(SocketRegistration* reg, long fdBits, int connectionError)
{
    if (!reg)
        return;
    if (reg->loop->IsInLoopThread()) {
        reg->impl->Rearm(reg, fdBits, connectionError);
        return;
    }
    // Only the fields fixed at construction are read on this thread; the loop checks on
    // arrival that the socket is still the one meant.
    EventLoop::Impl* impl = reg->impl;
    const int fd = reg->fd;
    const std::uint32_t generation = reg->generation;
    reg->loop->Post([impl, fd, generation, fdBits, connectionError] {
        impl->RearmIfCurrent(fd, generation, fdBits, connectionError);
    });
}

void RearmSocketLater(SocketRegistration* reg, long fdBits, int delayMs)
{
    if (reg)
        reg->impl->RearmLater(reg, fdBits, delayMs);
}

EventLoop* LoopOfSocket(const SocketRegistration* reg) { return reg ? reg->loop : nullptr; }

bool SocketEnded(const SocketRegistration* reg) { return reg && reg->ended; }

}  // namespace platform
}  // namespace socketlib
