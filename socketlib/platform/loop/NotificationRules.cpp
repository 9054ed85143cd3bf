#include <socketlib/platform/loop/NotificationRules.h>

namespace socketlib {
namespace platform {

namespace {

constexpr unsigned kHangUpBits = POLL_PEER_CLOSED | POLL_HANG_UP | POLL_ERROR;
// Left in a listening socket's report after an accept notification: ask whether another
// connection waits once the handler has returned.
constexpr unsigned kAcceptAgain = 0x80000000u;
// The most accept notifications one report leads to, so that a burst of connections does
// not hold up the other sockets' reports.
constexpr std::uint8_t kAcceptsPerReport = 64;

// Why a connection ended: the error that came with the report, else the socket's own, else
// `otherwise`.
int EndReason(int error, SOCKET s, const SocketFacts& facts, int otherwise)
{
    const int reason = error != 0 ? error : facts.pendingError(facts.context, s);
    return reason != 0 ? reason : otherwise;
}

}  // namespace

SocketFacts SystemSocketFacts()
{
    return {[](void*, SOCKET s) { return PendingSocketError(s); },
            [](void*, SOCKET s) { return BytesWaiting(s); }, [](void*, SOCKET s) { SetNoDelay(s); },
            [](void*, SOCKET s) { return ConnectionsWaiting(s); }, nullptr};
}

NotificationRules::NotificationRules(long eventMask, bool systemRearms)
    : m_eventMask(static_cast<std::uint32_t>(eventMask)),
      m_systemRearms(systemRearms)
{
}

void NotificationRules::Start(SocketRole role)
{
    m_armed = 0;
    m_writeKnown = false;
    switch (role) {
    case SocketRole::Listening:
        m_phase = Phase::Listening;
        if (m_eventMask & FD_ACCEPT)
            m_armed |= kAccept;
        return;
    case SocketRole::Draining:
        m_phase = Phase::Draining;
        if (m_eventMask & FD_WRITE)
            m_armed |= kWrite;
        return;
    case SocketRole::Connecting: m_phase = Phase::Connecting; break;
    case SocketRole::Stream: m_phase = Phase::Open; break;
    case SocketRole::Accepted:
        m_phase = Phase::Open;
        // A system that applies the rules sends this notification itself.
        m_writeKnown = !m_systemRearms && (m_eventMask & FD_WRITE) != 0;
        break;
    }
    if (m_eventMask & FD_READ)
        m_armed |= kRead;
    if (m_eventMask & FD_OOB)
        m_armed |= kOob;
    if (m_eventMask & FD_WRITE)
        m_armed |= kWrite;
}

void NotificationRules::Rearm(long fdBits, int connectionError)
{
    if (connectionError != 0)
        m_connectionError = connectionError;
    const long bits = fdBits & m_eventMask;
    if (m_phase == Phase::Listening) {
        if (bits & FD_ACCEPT)
            m_armed |= kAccept;
        return;
    }
    if (bits & FD_READ)
        m_armed |= kRead;
    if (bits & FD_OOB)
        m_armed |= kOob;
    if (bits & FD_WRITE) {
        // A send would have blocked: only the system can tell when there is room again.
        m_armed |= kWrite;
        m_writeKnown = false;
    }
}

bool NotificationRules::TakeKnownWrite()
{
    if (!m_writeKnown || m_phase != Phase::Open)
        return false;
    m_writeKnown = false;
    return Take(kWrite);
}

bool NotificationRules::Take(Armed bit)
{
    const bool armed = (m_armed & bit) != 0;
    // Where the system applies the rules, nothing is ever disarmed here.
    if (!m_systemRearms)
        m_armed &= static_cast<std::uint8_t>(~bit);
    return armed;
}

Notification NotificationRules::Fail()
{
    const Phase was = m_phase;
    m_phase = Phase::Ended;
    switch (was) {
    case Phase::Open: return (m_eventMask & FD_CLOSE) ? Notification::Close : Notification::None;
    case Phase::Connecting:
        return (m_eventMask & FD_CONNECT) ? Notification::Connect : Notification::None;
    case Phase::Listening:
        return (m_eventMask & FD_ACCEPT) ? Notification::Accept : Notification::None;
    case Phase::Draining: return (m_eventMask & FD_WRITE) ? Notification::Send : Notification::None;
    case Phase::Unwatched:
    case Phase::Ended: break;
    }
    return Notification::None;
}

Notification NotificationRules::Next(unsigned& ready, int error, SOCKET s, const SocketFacts& facts,
                                     int* errorOut)
{
    *errorOut = 0;
    switch (m_phase) {
    case Phase::Connecting: {
        if (ready == 0)
            return Notification::None;
        // Whatever the report, the connection's outcome is known now.
        int outcome = error != 0 ? error : facts.pendingError(facts.context, s);
        if (outcome == 0 && (ready & (POLL_HANG_UP | POLL_ERROR)))
            outcome = WSAECONNREFUSED;
        if (outcome == 0) {
            m_phase = Phase::Open;
            facts.connected(facts.context, s);
            // A fresh connection is writable: with plain readiness the write notification
            // follows from this report; a system that applies the rules sends its own.
            if (m_systemRearms)
                ready &= ~static_cast<unsigned>(POLL_WRITE);
        } else {
            m_phase = Phase::Ended;
            ready = 0;
        }
        if (m_eventMask & FD_CONNECT) {
            *errorOut = outcome;
            return Notification::Connect;
        }
        return outcome == 0 ? NextOpen(ready, error, s, facts, errorOut) : Notification::None;
    }
    case Phase::Open: return NextOpen(ready, error, s, facts, errorOut);
    case Phase::Draining: return NextDraining(ready, error, s, facts, errorOut);
    case Phase::Listening:
        if (ready & kAcceptAgain) {
            // The report has been used; another notification comes from it only when the
            // handler accepted and the socket itself tells that more connections wait. One
            // answer of the socket's serves for as many accepts as it counted.
            ready = 0;
            if (!(m_armed & kAccept) || ++m_acceptsInReport >= kAcceptsPerReport)
                return Notification::None;
            if (m_acceptsKnown == 0) {
                const int waiting = facts.connectionsWaiting(facts.context, s);
                if (waiting <= 0)
                    return Notification::None;
                m_acceptsKnown = static_cast<std::uint8_t>(
                    waiting < kAcceptsPerReport ? waiting : kAcceptsPerReport);
            }
            --m_acceptsKnown;
        } else if (ready & POLL_READ) {
            ready = 0;
            m_acceptsInReport = 0;
            m_acceptsKnown = 0;
        } else {
            break;
        }
        if (Take(kAccept)) {
            if (!m_systemRearms)
                ready = kAcceptAgain;
            return Notification::Accept;
        }
        break;
    case Phase::Unwatched:
    case Phase::Ended: break;
    }
    ready = 0;
    return Notification::None;
}

Notification NotificationRules::NextOpen(unsigned& ready, int error, SOCKET s,
                                         const SocketFacts& facts, int* errorOut)
{
    if (ready & POLL_URGENT) {
        ready &= ~static_cast<unsigned>(POLL_URGENT);
        if (Take(kOob))
            return Notification::OutOfBand;
    }
    if (ready & (POLL_READ | kHangUpBits)) {
        const bool hangUp = (ready & kHangUpBits) != 0;
        if (m_systemRearms) {
            // The system has ordered read and close notifications already.
            if (ready & POLL_READ) {
                ready &= ~static_cast<unsigned>(POLL_READ);
                if (Take(kRead))
                    return Notification::Receive;
            }
            if (hangUp) {
                ready &= ~kHangUpBits;
                return Close(error, s, facts, errorOut);
            }
        } else {
            ready &= ~(POLL_READ | kHangUpBits);
            // Bytes that arrived before the hang-up are offered before it is reported; the
            // hang-up is reported by a later report, once they have been read.
            if ((m_armed & kRead) && (!hangUp || facts.bytesWaiting(facts.context, s) > 0)) {
                Take(kRead);
                return Notification::Receive;
            }
            if (hangUp)
                return Close(error, s, facts, errorOut);
        }
    }
    if (ready & POLL_WRITE) {
        ready &= ~static_cast<unsigned>(POLL_WRITE);
        if (Take(kWrite)) {
            m_writeKnown = false;
            return Notification::Send;
        }
    }
    ready = 0;
    return Notification::None;
}

Notification NotificationRules::NextDraining(unsigned& ready, int error, SOCKET s,
                                             const SocketFacts& facts, int* errorOut)
{
    const unsigned bits = ready;
    ready = 0;
    if (bits & (POLL_HANG_UP | POLL_ERROR)) {
        // The peer has gone altogether. The close notification has come already, so the
        // endpoint hears it as a write that failed, and the socket is no longer watched.
        const int reason = EndReason(error, s, facts, WSAECONNRESET);
        m_phase = Phase::Ended;
        if (!(m_eventMask & FD_WRITE))
            return Notification::None;
        *errorOut = reason;
        return Notification::Send;
    }
    if ((bits & POLL_WRITE) && Take(kWrite))
        return Notification::Send;
    return Notification::None;
}

Notification NotificationRules::Close(int error, SOCKET s, const SocketFacts& facts, int* errorOut)
{
    // Reported once; the socket is then no longer watched.
    const int reason = EndReason(error, s, facts, m_connectionError);
    m_phase = Phase::Ended;
    if (!(m_eventMask & FD_CLOSE))
        return Notification::None;
    *errorOut = reason;
    return Notification::Close;
}

unsigned NotificationRules::Interest() const
{
    switch (m_phase) {
    case Phase::Listening: return (m_armed & kAccept) ? POLL_READ : 0u;
    case Phase::Connecting:
    case Phase::Open: {
        // The peer's close is always watched, so that it is seen while reads are disarmed.
        unsigned want = POLL_PEER_CLOSED;
        if (m_armed & kRead)
            want |= POLL_READ;
        if (m_armed & kOob)
            want |= POLL_URGENT;
        if (((m_armed & kWrite) && !m_writeKnown) || m_phase == Phase::Connecting)
            want |= POLL_WRITE;
        return want;
    }
    case Phase::Draining: return (m_armed & kWrite) ? POLL_WRITE : 0u;
    case Phase::Unwatched:
    case Phase::Ended: break;
    }
    return 0;
}

}  // namespace platform
}  // namespace socketlib
