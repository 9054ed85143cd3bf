#pragma once

// The re-enabling rules of the loop's portable part. Internal to the library.

#include <socketlib/platform/os/Platform.h>

#include <cstdint>

namespace socketlib {
namespace platform {

// What a socket is watched as. Accepted: a stream that has just been accepted; it can take
// bytes, so its first write notification needs no report of the system's. Draining: a
// stream whose peer has closed and whose close notification has been delivered, watched
// for write readiness alone while its endpoint sends what it still holds.
enum class SocketRole { Stream, Accepted, Connecting, Listening, Draining };

// The notifications of a socket, one for each of CAsyncSocket's handlers.
enum class Notification { None, Receive, Send, OutOfBand, Accept, Connect, Close };

// The answers about a socket that the rules need while they turn a readiness report into
// notifications, each called with `context`. The loop answers them from the system
// (SystemSocketFacts); tests answer them from a table.
struct SocketFacts {
    // The pending error of s as a Winsock code (reading it clears it), 0 when none.
    int (*pendingError)(void* context, SOCKET s);
    // Bytes waiting to be read on s.
    int (*bytesWaiting)(void* context, SOCKET s);
    // s has just been connected (the connection gets its socket options here).
    void (*connected)(void* context, SOCKET s);
    // Connections waiting to be accepted on the listening socket s; 0 when unknown.
    int (*connectionsWaiting)(void* context, SOCKET s);
    void* context;
};

// The system's answers, through the platform contract.
SOCKETLIB_API SocketFacts SystemSocketFacts();

// Winsock's re-enabling rules for one socket, as a small state machine: the socket's phase
// (not watched, connecting, open, listening, draining, ended) and the set of armed
// notifications. A draining socket reports only the write notification; a hang-up or error
// ends it, reported as a write notification with the error, and so does Fail: its close
// notification has come already.
// Owns nothing; belongs to the thread of the loop that the socket is registered with.
//
// With a poller that reports plain readiness, a delivered notification is disarmed until
// the call that re-enables it (Rearm), and the interest asked of the poller follows the
// armed set. Two notifications are known without a report: the first write notification
// of an accepted connection (WriteKnown, which the loop delivers itself), and a further
// accept notification when the handler of one accepted and more connections wait (asked
// of the socket, a few times a report at most). With a poller whose system applies the
// rules itself, every notification of the event mask stays armed, the interest never
// changes after Start, and the system's order of read and close notifications is kept.
class SOCKETLIB_API NotificationRules {
public:
    enum class Phase : std::uint8_t { Unwatched, Connecting, Open, Listening, Draining, Ended };

    NotificationRules(long eventMask, bool systemRearms);

    // The socket starts being watched in `role`: the notifications of the event mask that
    // fit the role are armed, and an ended socket is open again.
    void Start(SocketRole role);
    // Re-enables the notifications in fdBits that the event mask holds. connectionError,
    // when not 0, is what a later close notification reports if the system has no error.
    void Rearm(long fdBits, int connectionError);
    // The socket can no longer be watched (the poller refused it): it ends.
    // Returns the notification that reports it (Close, Connect, Accept or, draining, Send,
    // by the phase; None when the event mask asks for none of them or the socket had already
    // ended).
    Notification Fail();

    // The next notification that the report `ready` (POLL_ bits; `error`, a Winsock error
    // that came with it, or 0) leads to, or None once it leads to nothing more. Each call
    // takes the bits that it has used out of `ready`; the caller runs the handler of each
    // notification before asking for the next. *errorOut receives the notification's error.
    Notification Next(unsigned& ready, int error, SOCKET s, const SocketFacts& facts,
                      int* errorOut);

    // The write notification is due without a report (an accepted connection's first).
    bool WriteKnown() const { return m_writeKnown; }
    // Takes the write notification that WriteKnown told of; false when it is no longer due
    // (delivered from a report, re-armed after a send that would block, or the socket has
    // ended).
    bool TakeKnownWrite();

    // The POLL_ interest that the poller should have for the socket now.
    unsigned Interest() const;
    Phase CurrentPhase() const { return m_phase; }
    bool Ended() const { return m_phase == Phase::Ended; }
    // The peer has closed or the connection has failed: ended, or draining.
    bool ConnectionOver() const { return m_phase == Phase::Ended || m_phase == Phase::Draining; }

private:
    enum Armed : std::uint8_t { kRead = 1, kWrite = 2, kOob = 4, kAccept = 8 };

    bool IsArmed(Armed bit) const { return m_systemRearms || (m_armed & bit) != 0; }
    // Takes the bit out of the armed set; true when it was armed.
    bool Take(Armed bit);
    Notification NextOpen(unsigned& ready, int error, SOCKET s, const SocketFacts& facts,
                          int* errorOut);
    Notification NextDraining(unsigned& ready, int error, SOCKET s, const SocketFacts& facts,
                              int* errorOut);
    Notification Close(int error, SOCKET s, const SocketFacts& facts, int* errorOut);

    // Small members, so that the rules of every connection fit in 16 bytes.
    const std::uint32_t m_eventMask;  // FD_ bits, all of them below 2^10
    const bool m_systemRearms;
    Phase m_phase = Phase::Unwatched;
    std::uint8_t m_armed = 0;
    bool m_writeKnown = false;
    // Accept notifications delivered for the listening socket's latest report, and the
    // connections that the socket last said wait, less those offered since (at most as many
    // as a report may offer).
    std::uint8_t m_acceptsInReport = 0;
    std::uint8_t m_acceptsKnown = 0;
    int m_connectionError = 0;
};

}  // namespace platform
}  // namespace socketlib
