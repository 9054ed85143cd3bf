#pragma once

// The portable part of a thread's EventLoop: which sockets it watches, under which ids, and
// how a poller's reports become their notifications. Internal to the library.

#include <socketlib/platform/loop/NotificationRules.h>
#include <socketlib/platform/os/Platform.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace socketlib {
class EventLoop;

namespace platform {
class BufferCache;

// Whom a registration tells of its notifications: deliver(context, what, error), on the
// loop's thread. closeHandled(context), when given, follows a Close whose handler left the
// socket registered (it neither closed nor deleted it): for a socket that gives back its
// descriptor once its connection has ended. It may close or delete the socket.
struct NotificationTarget {
    void (*deliver)(void* context, Notification what, int error);
    void* context;
    void (*closeHandled)(void* context) = nullptr;
};

// What a registry asks of the loop that it belongs to, which gives it when it makes the
// registry: `loop`, the loop as its sockets report it (LoopOfSocket); post(loop, fn), which
// runs fn on the loop's thread at the end of its current or next round (EventLoop::Post);
// and `buffers`, the receive buffers that the thread's idle connections gave back
// (ReceiveBuffersOfSocket). Null in all for a registry that no loop serves.
struct LoopLink {
    EventLoop* loop;
    void (*post)(EventLoop& loop, std::function<void()> fn);
    BufferCache* buffers;
};

class SocketRegistry;

// One open socket as its loop knows it. It owns nothing (the socket owns its descriptor,
// and the registration itself belongs to the socket, which releases it with
// UnregisterSocket, also after the loop has gone). Touched on the loop's thread only, bar
// `id`, `loop` and `registry`, which RearmSocket and LoopOfSocket read from other threads.
struct SocketRegistration {
    SocketRegistration(SOCKET s, long eventMask, bool systemRearms, NotificationTarget to,
                       SocketRegistry* owner, EventLoop* ownerLoop, std::uint64_t number)
        : socket(s),
          target(to),
          id(number),
          loop(ownerLoop),
          registry(owner),
          rules(eventMask, systemRearms)
    {
    }

    const SOCKET socket;
    const NotificationTarget target;
    const std::uint64_t id;    // never 0; unique among the loop's registrations, past ones too
    EventLoop* loop;           // null once the loop has gone
    SocketRegistry* registry;  // null once the loop has gone
    NotificationRules rules;
    bool watched = false;         // known to the poller
    bool dispatching = false;     // a handler of this socket runs: interest is updated after it
    bool readRearmed = false;     // a read in that handler re-enabled reading (RearmAfterRead)
    unsigned interest = 0;        // what the poller watches for, while watched
    std::uint64_t lastRound = 0;  // the latest round that dispatched a report of this socket
};

// Every connection has one: on a 64-bit system it stays at 88 bytes, so that an idle
// connection's memory does not grow with its bookkeeping.
static_assert(sizeof(void*) != 8 || sizeof(SocketRegistration) <= 88,
              "SocketRegistration grew past 88 bytes");

// Which registration holds each open descriptor. POSIX descriptors are small and dense, so
// there a table indexed by the descriptor does it with a pointer each; Winsock's handles are
// neither, so there a map does.
class SocketTable {
public:
    SocketRegistration* Find(SOCKET s) const;
    void Set(SOCKET s, SocketRegistration* reg);
    // Drops s's entry if it is reg.
    void EraseIf(SOCKET s, const SocketRegistration* reg);

private:
#if defined(_WIN32)
    std::unordered_map<SOCKET, SocketRegistration*> m_map;
#else
    std::vector<SocketRegistration*> m_table;
#endif
};

// The registrations of one loop, and the dispatch of its poller's reports. Owns the
// registration table, the re-arms that wait for a deadline and the failures still to be
// reported; uses the poller and the socket facts it is given. Belongs to the loop's thread,
// the one that makes it: every member runs there, bar IsInLoopThread and Post. A handler may
// close or delete its own socket or any other.
class SOCKETLIB_API SocketRegistry {
public:
    SocketRegistry(Poller& poller, const SocketFacts& facts, const LoopLink& link = {});
    // Sockets still registered keep their registrations, which no longer have a loop.
    ~SocketRegistry();
    SocketRegistry(const SocketRegistry&) = delete;
    SocketRegistry& operator=(const SocketRegistry&) = delete;

    // A registration for the open descriptor s; it is not watched yet. A TCP socket is
    // watched only once it is connected, connecting or listening.
    SocketRegistration* Register(SOCKET s, long eventMask, NotificationTarget target);
    // Stops watching reg and frees it; no report that is still on its way reaches it. Also
    // for a registration whose loop has gone. Null is ignored.
    static void Release(SocketRegistration* reg);
    // Starts (or changes) watching reg in `role`. False, last error set, when the poller
    // refuses; the socket is then not watched.
    bool Watch(SocketRegistration* reg, SocketRole role);
    // Stops watching reg, which stays registered; no report still on its way reaches it.
    void StopWatching(SocketRegistration* reg) { Unwatch(reg); }
    void Rearm(SocketRegistration* reg, long fdBits, int connectionError);
    // Rearm for the registration with that id, if it is still registered.
    void RearmIfCurrent(std::uint64_t id, long fdBits, int connectionError);
    // Rearm once `delay` has passed, if the socket is still registered then.
    void RearmLater(SocketRegistration* reg, long fdBits, std::chrono::milliseconds delay);
    // Ends reg's connection: it is no longer watched, and its close notification, with
    // `error`, comes at the end of the round (once; none if it had ended already).
    void End(SocketRegistration* reg, int error) { Failed(reg, error); }
    void EndIfCurrent(std::uint64_t id, int error);
    // Delivers the write notification to the registration with that id, if it is still
    // registered and connected.
    void WritableIfCurrent(std::uint64_t id);

    // How long the loop's next wait may last, given its own limit (-1: none): no longer than
    // the first deferred re-arm, and not at all while a failure or a known write
    // notification waits to be delivered.
    int MillisecondsToNextDeadline(int timeoutMs) const;
    // Runs the re-arms that are due, delivers the write notifications known without a
    // report (accepted connections') and reports the sockets that the poller refused.
    void RunDeferred();

    // One Wait of the poller is a round; a handler that turns the loop makes a nested round,
    // whose fresher reports win over the older round's. Handler() is what the poller is
    // given for the round.
    class Round {
    public:
        PollHandler Handler() { return {&Round::OnReady, this}; }

    private:
        friend class SocketRegistry;
        Round(SocketRegistry& registry, std::uint64_t number)
            : m_registry(registry),
              m_number(number)
        {
        }
        static void OnReady(void* context, std::uint64_t id, unsigned ready, int error)
        {
            Round& round = *static_cast<Round*>(context);
            round.m_registry.Dispatch(id, ready, error, round.m_number);
        }
        SocketRegistry& m_registry;
        const std::uint64_t m_number;
    };
    Round NextRound() { return Round(*this, ++m_rounds); }

    // One report of the poller: the notifications it leads to, each handler in turn.
    void Dispatch(std::uint64_t id, unsigned ready, int error, std::uint64_t round);

    // True on the loop's thread. Any thread.
    bool IsInLoopThread() const { return m_owner == std::this_thread::get_id(); }
    BufferCache* ReceiveBuffers() const { return m_link.buffers; }
    // The loop's thread rule (EventLoop::AssertInLoopThread) for a call on one of its
    // registrations: in a debug build, a call from another thread aborts.
    void AssertInLoopThread(const char* call) const;
    // Runs fn on the loop's thread (LoopLink::post). Any thread.
    void Post(std::function<void()> fn) { m_link.post(*m_link.loop, std::move(fn)); }

private:
    struct Slot {
        SocketRegistration* reg = nullptr;
        std::uint32_t generation = 0;
    };
    struct LaterRearm {
        std::uint64_t id;
        long fdBits;
        std::chrono::steady_clock::time_point due;
    };
    struct Failure {
        std::uint64_t id;
        Notification what;
        int error;
    };

    // Applies the re-enable that a read inside the socket's own handler marked.
    static void FoldReadRearm(SocketRegistration* reg)
    {
        if (reg->readRearmed) {
            reg->readRearmed = false;
            reg->rules.Rearm(FD_READ | FD_OOB, 0);
        }
    }
    SocketRegistration* Find(std::uint64_t id) const
    {
        const std::size_t index = static_cast<std::size_t>(id & 0xFFFFFFFFu);
        if (index >= m_slots.size())
            return nullptr;
        const Slot& slot = m_slots[index];
        return slot.generation == static_cast<std::uint32_t>(id >> 32) ? slot.reg : nullptr;
    }
    void Forget(SocketRegistration* reg);
    void Unwatch(SocketRegistration* reg);
    // Brings the poller's interest up to date, unless a handler of the socket runs. False,
    // last error set, when the poller refuses.
    bool UpdateInterest(SocketRegistration* reg);
    // The poller refused reg: it ends, and its handler hears of it at the end of the round.
    void Failed(SocketRegistration* reg, int error);
    // Delivers one notification to reg's socket, and closeHandled after a Close that left it
    // registered. False when a handler closed or deleted the socket.
    bool Deliver(SocketRegistration* reg, Notification what, int error);

    Poller& m_poller;
    const SocketFacts m_facts;
    const LoopLink m_link;
    const std::thread::id m_owner = std::this_thread::get_id();
    std::vector<Slot> m_slots;  // indexed by the low half of the id
    std::vector<std::uint32_t> m_freeSlots;
    // Which registration holds each descriptor, so that a descriptor closed behind its
    // socket's back and handed out again does not leave two registrations on one number.
    SocketTable m_bySocket;
    std::uint64_t m_rounds = 0;
    std::vector<LaterRearm> m_later;
    std::vector<Failure> m_failures;
    std::vector<std::uint64_t> m_knownWrites;  // ids whose write notification is due
};

// ---- What a socket asks of its thread's loop --------------------------------------------
// A socket registers with its thread's loop (EventLoop::Registry, SocketRegistry::Register),
// and then asks for the rest through its registration. The loop delivers a socket's
// notifications by Winsock's re-enabling rules: a notification that has been delivered comes
// again only after the call that re-enables it (RearmSocket) and only while its condition
// still holds.

// Drops the registration: the socket is no longer watched and any notification still due
// to it is dropped, even one collected in the same wake-up. Call it before the descriptor
// is closed. Owner thread (also from inside any notification handler), unless the loop has
// gone; does not block. Null is ignored.
void UnregisterSocket(SocketRegistration* reg);
// Starts watching the socket in `role`: the notifications of its event mask are armed (the
// write notification once a stream is connected, the accept notification on a listening
// socket). Watching a socket again changes its role. Owner thread. False (last error set)
// when the loop cannot watch it.
bool WatchSocket(SocketRegistration* reg, SocketRole role);
// Stops watching the socket until it is watched again; it stays registered. Owner thread.
// Null is ignored.
void UnwatchSocket(SocketRegistration* reg);
// Re-enables the notifications in fdBits (FD_READ, FD_OOB after a read; FD_ACCEPT after an
// accept; FD_WRITE after a send that would have blocked). connectionError: the Winsock
// error of a failed read that ended the connection, which the close notification reports,
// or 0. Any thread: from another thread the change is posted to the loop, which drops it if
// the socket has been closed meanwhile. Does not block; leaves the last error untouched.
// Null is ignored.
SOCKETLIB_API void RearmSocket(SocketRegistration* reg, long fdBits, int connectionError = 0);
// RearmSocket(reg, FD_READ | FD_OOB, connectionError), after a read. Inside the socket's own
// handler on its loop's thread, a read that left the connection standing only marks the
// registration, which its dispatch applies once the handler returns: a read there costs no
// call into the loop, whose interest would not change before then anyway.
inline void RearmAfterRead(SocketRegistration* reg, int connectionError)
{
    // The thread is asked first: `dispatching` is the loop thread's to read.
    if (connectionError == 0 && reg && reg->registry && reg->registry->IsInLoopThread() &&
        reg->dispatching) {
        reg->readRearmed = true;
        return;
    }
    RearmSocket(reg, FD_READ | FD_OOB, connectionError);
}
// Like RearmSocket, once delayMs have passed and only if the socket is still open then: for
// a condition that a call at once would meet again (an accept that failed for want of
// descriptors while the connection still waits). Owner thread; does not block. Null is
// ignored.
void RearmSocketLater(SocketRegistration* reg, long fdBits, int delayMs);
// Ends the connection as if the system had reported it failed with `error`: the socket is
// no longer watched and its close notification reports `error` on the owner thread, once,
// at the end of the current round (or of the next one, from another thread); an endpoint
// that gives back its descriptor once its connection has ended is then closed. Nothing
// happens if the connection has ended already or the socket has been closed meanwhile. Any
// thread; does not block. Null is ignored.
void EndSocket(SocketRegistration* reg, int error);
// Delivers the write notification to the socket on its owner thread, at the end of the
// current or next round, if it is still open and connected then: for a send queued on
// another thread, which the owner writes. Any thread; does not block. Null is ignored.
void PostWritable(SocketRegistration* reg);
// The loop that the socket's notifications go to; null for null and once the loop has
// gone. Any thread.
inline EventLoop* LoopOfSocket(const SocketRegistration* reg) { return reg ? reg->loop : nullptr; }
// The receive buffers that the idle connections of the socket's thread gave back; null for
// null and once the loop has gone. Loop thread only. Inline: a connection's handler asks
// for them at every read.
inline BufferCache* ReceiveBuffersOfSocket(const SocketRegistration* reg)
{
    if (!reg || !reg->registry)
        return nullptr;
#ifndef NDEBUG
    reg->registry->AssertInLoopThread("ReceiveBuffersOfSocket");
#endif
    return reg->registry->ReceiveBuffers();
}
// True once the loop has seen the connection end (the peer closed it, it failed, or it
// never connected); false for null. Owner thread.
bool SocketEnded(const SocketRegistration* reg);

// Aborts with a message that names `call`, the calling thread and `owner`, the thread of the
// loop that the call must run on.
[[noreturn]] void AbortNotInLoopThread(const char* call, std::thread::id owner);

}  // namespace platform
}  // namespace socketlib
