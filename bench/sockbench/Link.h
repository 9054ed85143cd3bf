#pragma once

// One end of the control channel between two roles of a run (a sender and its receiver, a
// server and one process of its clients), which may be threads of one process or processes
// of their own: ordered, tagged 64-bit messages over a pair of pipes. A role that dies
// closes its ends, so the other side's wait ends at once instead of at the deadline.
// Belongs to the role's thread.

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sockbench {

enum class Signal : std::uint32_t {
    Port = 1,  // the listener's port, from the listening role
    WarmedUp,  // the warm-up has arrived (value: messages so far)
    Done,      // the last timed message has arrived
    Ready,     // a role has made its connections (value: how many)
    Go,        // the timed phase starts
    Stop,      // the timed phase is over
    Accepted,  // a listener's accepts so far, told to its clients during a burst
};

class Link {
public:
    Link(int in, int out) : m_in(in), m_out(out) {}
    Link(Link&& other) noexcept;
    Link& operator=(Link&&) = delete;
    Link(const Link&) = delete;
    ~Link();

    void Send(Signal signal, std::uint64_t value = 0);
    // The next message, which must be `signal`; ends the program when the other side went
    // away, sent something else, or said nothing before the run's deadline.
    std::uint64_t Await(Signal signal);
    // The same, passing over any messages `passed` that come first.
    std::uint64_t AwaitPassing(Signal signal, Signal passed);

    int InFd() const { return m_in; }
    int OutFd() const { return m_out; }

private:
    struct Record {
        std::uint32_t signal;
        std::uint32_t pad;
        std::uint64_t value;
    };
    Record Next();
    int m_in, m_out;
};

// The control channels of one role of a run. Role 0 starts first (it listens, where a role
// does) and has one link to each other role, in order; every other role has one, to role 0.
struct RoleLinks {
    int index = 0;
    int roles = 2;
    std::vector<Link> links;
    // Role 0's link to role 1, or another role's link to role 0.
    Link& Other() { return links.front(); }
    // This role's part of total items dealt out over the roles after role 0, as evenly as
    // they go: the index of its first item in the whole set, and how many it has.
    int FirstOf(int total) const
    {
        const int others = roles - 1, mine = index - 1;
        return mine * (total / others) + std::min(mine, total % others);
    }
    int ShareOf(int total) const
    {
        const int others = roles - 1, mine = index - 1;
        return total / others + (mine < total % others ? 1 : 0);
    }
};

}  // namespace sockbench
