#include <socketlib/platform/loop/SocketRegistry.h>

#include <socketlib/platform/os/TimeLeft.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace socketlib {
namespace platform {

#if defined(_WIN32)
SocketRegistration* SocketTable::Find(SOCKET s) const
{
    const auto known = m_map.find(s);
    return known == m_map.end() ? nullptr : known->second;
}

void SocketTable::Set(SOCKET s, SocketRegistration* reg) { m_map[s] = reg; }

void SocketTable::EraseIf(SOCKET s, const SocketRegistration* reg)
{
    const auto known = m_map.find(s);
    if (known != m_map.end() && known->second == reg)
        m_map.erase(known);
}
#else
SocketRegistration* SocketTable::Find(SOCKET s) const
{
    const std::size_t index = static_cast<std::size_t>(s);
    return s >= 0 && index < m_table.size() ? m_table[index] : nullptr;
}

void SocketTable::Set(SOCKET s, SocketRegistration* reg)
{
    // A negative number is no descriptor, and no other socket's.
    if (s < 0)
        return;
    const std::size_t index = static_cast<std::size_t>(s);
    if (index >= m_table.size())
        m_table.resize(index + 1, nullptr);
    m_table[index] = reg;
}

void SocketTable::EraseIf(SOCKET s, const SocketRegistration* reg)
{
    const std::size_t index = static_cast<std::size_t>(s);
    if (s >= 0 && index < m_table.size() && m_table[index] == reg)
        m_table[index] = nullptr;
}
#endif

SocketRegistry::SocketRegistry(Poller& poller, const SocketFacts& facts, const LoopLink& link)
    : m_poller(poller),
      m_facts(facts),
      m_link(link)
{
}

SocketRegistry::~SocketRegistry()
{
    for (const Slot& slot : m_slots) {
        if (slot.reg) {
            slot.reg->registry = nullptr;
            slot.reg->loop = nullptr;
        }
    }
}

SocketRegistration* SocketRegistry::Register(SOCKET s, long eventMask, NotificationTarget target)
{
    if (SocketRegistration* old = m_bySocket.Find(s)) {
        // The descriptor was closed behind the old socket's back; that socket loses its
        // loop. Its number is the new socket's now, so the poller is not asked to drop it.
        old->watched = false;
        Forget(old);
        old->registry = nullptr;
        old->loop = nullptr;
    }
    std::uint32_t index;
    if (!m_freeSlots.empty()) {
        index = m_freeSlots.back();
        m_freeSlots.pop_back();
    } else {
        index = static_cast<std::uint32_t>(m_slots.size());
        m_slots.emplace_back();
    }
    Slot& slot = m_slots[index];
    // Generation 0 is never used, so no id is 0.
    if (++slot.generation == 0)
        slot.generation = 1;
    const std::uint64_t id = (static_cast<std::uint64_t>(slot.generation) << 32) | index;
    slot.reg = new SocketRegistration(s, eventMask, m_poller.SystemRearms(), target, this,
                                      m_link.loop, id);
    m_bySocket.Set(s, slot.reg);
    return slot.reg;
}

void SocketRegistry::Release(SocketRegistration* reg)
{
    if (!reg)
        return;
    if (reg->registry)
        reg->registry->Forget(reg);
    delete reg;
}

void SocketRegistry::Forget(SocketRegistration* reg)
{
    Unwatch(reg);
    const std::uint32_t index = static_cast<std::uint32_t>(reg->id & 0xFFFFFFFFu);
    m_slots[index].reg = nullptr;
    m_freeSlots.push_back(index);
    m_bySocket.EraseIf(reg->socket, reg);
}

void SocketRegistry::Unwatch(SocketRegistration* reg)
{
    if (!reg->watched)
        return;
    // A refused removal means the descriptor was not watched any more: nothing is left to
    // undo.
    m_poller.Remove(reg->socket);
    reg->watched = false;
    reg->interest = 0;
}

bool SocketRegistry::Watch(SocketRegistration* reg, SocketRole role)
{
    reg->rules.Start(role);
    // Delivered at the end of the round, so the poller need not be asked for writability
    // and then asked again to stop.
    if (reg->rules.WriteKnown())
        m_knownWrites.push_back(reg->id);
    const unsigned want = reg->rules.Interest();
    if (!reg->watched) {
        if (!m_poller.Add(reg->socket, want, reg->id))
            return false;
        reg->watched = true;
        reg->interest = want;
        return true;
    }
    if (want != reg->interest) {
        if (!m_poller.Modify(reg->socket, want, reg->id)) {
            const int error = WSAGetLastError();
            Unwatch(reg);
            reg->rules.Fail();
            WSASetLastError(error);
            return false;
        }
        reg->interest = want;
    }
    return true;
}

bool SocketRegistry::UpdateInterest(SocketRegistration* reg)
{
    if (!reg->watched || reg->dispatching)
        return true;
    const unsigned want = reg->rules.Interest();
    if (want == reg->interest)
        return true;
    if (!m_poller.Modify(reg->socket, want, reg->id))
        return false;
    reg->interest = want;
    return true;
}

void SocketRegistry::Failed(SocketRegistration* reg, int error)
{
    Unwatch(reg);
    const Notification what = reg->rules.Fail();
    if (what != Notification::None)
        m_failures.push_back({reg->id, what, error});
}

void SocketRegistry::Rearm(SocketRegistration* reg, long fdBits, int connectionError)
{
    reg->rules.Rearm(fdBits, connectionError);
    // Inside the socket's own handler this costs no system call: the interest is brought up
    // to date once the handler returns. The caller's last error is its own call's: what the
    // poller refuses is reported apart.
    const int callerError = WSAGetLastError();
    if (!UpdateInterest(reg)) {
        Failed(reg, WSAGetLastError());
        WSASetLastError(callerError);
    }
}

void SocketRegistry::RearmIfCurrent(std::uint64_t id, long fdBits, int connectionError)
{
    if (SocketRegistration* reg = Find(id))
        Rearm(reg, fdBits, connectionError);
}

void SocketRegistry::RearmLater(SocketRegistration* reg, long fdBits,
                                std::chrono::milliseconds delay)
{
    m_later.push_back({reg->id, fdBits, std::chrono::steady_clock::now() + delay});
}

void SocketRegistry::EndIfCurrent(std::uint64_t id, int error)
{
    if (SocketRegistration* reg = Find(id))
        End(reg, error);
}

void SocketRegistry::WritableIfCurrent(std::uint64_t id)
{
    SocketRegistration* const reg = Find(id);
    if (reg && reg->rules.CurrentPhase() == NotificationRules::Phase::Open)
        Deliver(reg, Notification::Send, 0);
}

int SocketRegistry::MillisecondsToNextDeadline(int timeoutMs) const
{
    if (!m_failures.empty() || !m_knownWrites.empty())
        return 0;
    if (m_later.empty())
        return timeoutMs;
    int waitMs = timeoutMs;
    for (const LaterRearm& r : m_later) {
        const int ms = MillisecondsUntil(r.due);
        if (waitMs < 0 || ms < waitMs)
            waitMs = ms;
    }
    return waitMs;
}

void SocketRegistry::RunDeferred()
{
    if (!m_later.empty()) {
        const auto now = std::chrono::steady_clock::now();
        std::vector<LaterRearm> due;
        for (auto it = m_later.begin(); it != m_later.end();) {
            if (it->due <= now) {
                due.push_back(*it);
                it = m_later.erase(it);
            } else {
                ++it;
            }
        }
        for (const LaterRearm& r : due) {
            SocketRegistration* const reg = Find(r.id);
            if (!reg)
                continue;
            Rearm(reg, r.fdBits, 0);
            // A system that re-enables notifications itself does so in the call that takes
            // one, and a deferred re-arm follows none (a read put off for want of memory):
            // it is asked to look at the socket again.
            if (m_poller.SystemRearms() && reg->watched &&
                !m_poller.Modify(reg->socket, reg->interest, reg->id))
                Failed(reg, WSAGetLastError());
        }
    }
    if (!m_knownWrites.empty()) {
        // A local list, in case a handler turns the loop; its room is kept for the next
        // round when nothing was added meanwhile.
        std::vector<std::uint64_t> writes;
        writes.swap(m_knownWrites);
        for (const std::uint64_t id : writes) {
            SocketRegistration* const reg = Find(id);
            if (reg && reg->rules.TakeKnownWrite())
                Deliver(reg, Notification::Send, 0);
        }
        if (m_knownWrites.empty()) {
            writes.clear();
            m_knownWrites.swap(writes);
        }
    }
    if (!m_failures.empty()) {
        std::vector<Failure> failures;
        failures.swap(m_failures);
        // Each handler may close or delete any socket: each one is looked up afresh.
        for (const Failure& f : failures)
            if (SocketRegistration* reg = Find(f.id))
                Deliver(reg, f.what, f.error);
    }
}

bool SocketRegistry::Deliver(SocketRegistration* reg, Notification what, int error)
{
    const std::uint64_t id = reg->id;
    reg->target.deliver(reg->target.context, what, error);
    // The handler may have closed or deleted this socket.
    if (Find(id) != reg)
        return false;
    if (what != Notification::Close || !reg->target.closeHandled)
        return true;
    reg->target.closeHandled(reg->target.context);
    return Find(id) == reg;
}

void SocketRegistry::Dispatch(std::uint64_t id, unsigned ready, int error, std::uint64_t round)
{
    SocketRegistration* const reg = Find(id);
    // A report for a socket closed since it was collected, whose descriptor may already
    // belong to a new socket, is dropped here.
    if (!reg)
        return;
    // A nested round (a handler turning the loop) has dispatched fresher news of this
    // socket than this round collected.
    if (reg->lastRound > round)
        return;
    reg->lastRound = round;
    reg->dispatching = true;
    for (;;) {
        // After each handler, and before a nested round's first notification: what the
        // handler read is re-enabled before the rules are asked again.
        FoldReadRearm(reg);
        int notificationError = 0;
        const Notification what =
            reg->rules.Next(ready, error, reg->socket, m_facts, &notificationError);
        // An ended socket leaves the poller before its handler hears of it, so a peer that
        // has gone never wakes the loop again.
        if (reg->rules.Ended())
            Unwatch(reg);
        if (what == Notification::None)
            break;
        if (!Deliver(reg, what, notificationError))
            return;
    }
    reg->dispatching = false;
    if (!UpdateInterest(reg))
        Failed(reg, WSAGetLastError());
}

void SocketRegistry::AssertInLoopThread(const char* call) const
{
#ifndef NDEBUG
    if (!IsInLoopThread())
        AbortNotInLoopThread(call, m_owner);
#else
    (void)call;
#endif
}

void AbortNotInLoopThread(const char* call, std::thread::id owner)
{
    std::ostringstream text;
    text << "SocketLib: " << call << " called on thread " << std::this_thread::get_id()
         << ", but it must run on the thread of its loop, " << owner << "\n";
    std::fputs(text.str().c_str(), stderr);
    std::abort();
}

// ---- What a socket asks of its thread's loop ---------------------------------------------

void UnregisterSocket(SocketRegistration* reg)
{
    if (reg && reg->registry)
        reg->registry->AssertInLoopThread("UnregisterSocket");
    SocketRegistry::Release(reg);
}

bool WatchSocket(SocketRegistration* reg, SocketRole role)
{
    if (!reg || !reg->registry) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    reg->registry->AssertInLoopThread("WatchSocket");
    return reg->registry->Watch(reg, role);
}

void UnwatchSocket(SocketRegistration* reg)
{
    if (!reg || !reg->registry)
        return;
    reg->registry->AssertInLoopThread("UnwatchSocket");
    reg->registry->StopWatching(reg);
}

void RearmSocketLater(SocketRegistration* reg, long fdBits, int delayMs)
{
    if (!reg || !reg->registry)
        return;
    reg->registry->AssertInLoopThread("RearmSocketLater");
    reg->registry->RearmLater(reg, fdBits, std::chrono::milliseconds(delayMs));
}

namespace {

// Runs fn(registry, id) on the registration's loop: at once on its thread, posted from others.
// Only the id and the registry are read on another thread; the loop looks the id up on arrival,
// so a socket closed meanwhile is left alone.
template <class Fn>
void OnLoopOf(SocketRegistration* reg, Fn fn)
{
    if (!reg || !reg->registry)
        return;
    // The caller reads the last error of the call that brought it here, and on Windows the
    // thread check and the posting may set it.
    const int callerError = WSAGetLastError();
    SocketRegistry* const registry = reg->registry;
    const std::uint64_t id = reg->id;
    if (registry->IsInLoopThread())
        fn(*registry, id);
    else
        registry->Post([registry, id, fn] { fn(*registry, id); });
    WSASetLastError(callerError);
}

}  // namespace

void RearmSocket(SocketRegistration* reg, long fdBits, int connectionError)
{
    OnLoopOf(reg, [fdBits, connectionError](SocketRegistry& registry, std::uint64_t id) {
        registry.RearmIfCurrent(id, fdBits, connectionError);
    });
}

void EndSocket(SocketRegistration* reg, int error)
{
    OnLoopOf(reg, [error](SocketRegistry& registry, std::uint64_t id) {
        registry.EndIfCurrent(id, error);
    });
}

void PostWritable(SocketRegistration* reg)
{
    if (!reg || !reg->registry)
        return;
    // Always posted, on the owner's thread too: a write notification is never delivered
    // from inside the call that asks for it.
    const int callerError = WSAGetLastError();
    SocketRegistry* const registry = reg->registry;
    const std::uint64_t id = reg->id;
    registry->Post([registry, id] { registry->WritableIfCurrent(id); });
    WSASetLastError(callerError);
}

bool SocketEnded(const SocketRegistration* reg) { return reg && reg->rules.ConnectionOver(); }

}  // namespace platform
}  // namespace socketlib
