#pragma once

// The poller: what a backend provides so that a thread's EventLoop can watch its sockets,
// as one interface that each backend's poller implements (posix/EpollPoller.h,
// windows/WindowPoller.h), and the backend makes through MakePoller (Platform.h). The
// loop's portable part (SocketRegistry.h) keeps the registrations, their ids and the
// re-enabling rules; the poller sees only descriptors, interest and the id that it reports
// back. Internal to the library.
//
// Contract of a poller, for every backend:
// - It belongs to one loop and is used on that loop's thread only, bar Wake.
// - Add starts watching s for `interest` (POLL_ bits) under `id`, a nonzero number that the
//   loop chose; Modify replaces the interest (and the id) of a watched s; Remove stops
//   watching s. Add and Modify return false with the last error set when the system
//   refuses: the loop reports that, it never carries on as if the socket were watched.
//   Remove may be called from inside a callback; a failed Remove means s was not watched.
//   A socket whose interest could not be changed is no longer watched: its handler hears
//   of it at the end of the round, through its close (connect, accept) notification with
//   the system's error.
// - Wait blocks for at most timeoutMs (0: not at all, -1: no limit), until Wake or until
//   something is ready, and then reports each ready descriptor through handler.onReady
//   with the id it was watched under, on the calling thread, before it returns. A handler
//   may Add, Modify and Remove any descriptor and may run a nested Wait. A report may be
//   stale (collected, or queued by the system, before a Remove, or for a descriptor whose
//   number has since been given to a new socket): the loop drops every report whose id is
//   no longer registered, so a poller never needs to filter them. It must not report a
//   notification queued for an old socket under the id of a new one on the same number: a
//   backend whose reports carry only the socket (a window message's wParam) keeps the id
//   with what it queues (for instance a message number of each registration's own).
// - POLL_HANG_UP and POLL_ERROR are reported whatever the interest. `error` is a Winsock
//   error that the system delivered with the report, or 0 when it delivers none (the loop
//   then asks the socket itself).
// - SystemRearms tells how the rules are applied. False: the poller reports readiness as it
//   stands (level-triggered, epoll), and the loop applies Winsock's re-enabling rules by
//   changing the interest. True: the system applies the rules itself (WSAAsyncSelect,
//   which re-enables a notification in the call that consumes it); the loop then asks for
//   the socket's whole event mask once and never changes it while the socket's role stays.
//   Such a poller reports one notification a report: POLL_READ for FD_READ or FD_ACCEPT,
//   POLL_WRITE for FD_WRITE or FD_CONNECT, POLL_URGENT for FD_OOB, POLL_PEER_CLOSED for
//   FD_CLOSE, with the error that came with it.
// - Open readies the poller's own resources; it is called before every Wait and Add until
//   it has succeeded once, so a poller made while the process is out of descriptors works
//   once they are back. False with the last error set.
// - Wake ends the Wait that is running, or else the next one, at once. Any thread, while the
//   poller exists; the loop serialises Wake with Open and with the poller's destruction.
// - WakeAfter(ms) asks for a turn of the loop once ms have passed (-1: none is needed):
//   the loop's first timer is due then. The loop's own Wait never waits past its timers
//   anyway, so a poller that only that Wait serves ignores it; one whose notifications also
//   reach the loop through a host's own message pump (which calls no Wait) turns the loop
//   then, through the LoopTurn that it was made with. Loop thread only.

#include <socketlib/platform/Types.h>

#include <cstdint>

namespace socketlib {
namespace platform {

// Interest and readiness.
enum PollBits : unsigned {
    POLL_READ = 0x01,         // bytes to read, or a connection to accept
    POLL_WRITE = 0x02,        // room to send; for a connecting socket, the outcome is known
    POLL_URGENT = 0x04,       // out-of-band data
    POLL_PEER_CLOSED = 0x08,  // the peer has closed its side
    POLL_HANG_UP = 0x10,      // both sides are closed (reported whatever the interest)
    POLL_ERROR = 0x20,        // the socket has an error (reported whatever the interest)
};

// Where a poller sends its reports: the loop's callback, called as
// onReady(context, id, ready, error).
struct PollHandler {
    void (*onReady)(void* context, std::uint64_t id, unsigned ready, int error);
    void* context;
};

// A turn of the loop that a poller serves, for a poller whose notifications also come
// through a host's own message pump: turn(context) runs one round of the loop that does not
// wait, on the loop's thread. The loop gives it when it makes its poller.
struct LoopTurn {
    void (*turn)(void* context);
    void* context;
};

class Poller {
public:
    Poller() = default;
    virtual ~Poller() = default;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    virtual bool SystemRearms() const = 0;
    virtual bool Open() = 0;
    virtual bool Add(SOCKET s, unsigned interest, std::uint64_t id) = 0;
    virtual bool Modify(SOCKET s, unsigned interest, std::uint64_t id) = 0;
    virtual bool Remove(SOCKET s) = 0;
    virtual void Wait(int timeoutMs, const PollHandler& handler) = 0;
    virtual void Wake() = 0;
    virtual void WakeAfter(int /*milliseconds*/) {}
};

}  // namespace platform
}  // namespace socketlib
