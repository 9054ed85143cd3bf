/*
 * Passes fixed-size records over two descriptors that the object owns and closes. Send writes one
 * record; the awaiting methods take theirs from Next, which blocks until a record is complete, and
 * then check its tag. Errors other than an interrupted call end in Abandon, not in a return value.
 */
#include "Link.h"

#include "Measure.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sockbench {

Link::Link(Link&& other) noexcept : m_in(other.m_in), m_out(other.m_out)
{
    // The moved-from object's destructor skips -1, so each descriptor is closed once, by its new
    // owner.
    other.m_in = other.m_out = -1;
}

Link::~Link()
{
    if (m_in >= 0)
        close(m_in);
    if (m_out >= 0)
        close(m_out);
}

void Link::Send(Signal signal, std::uint64_t value)
{
    // Records are shorter than PIPE_BUF: each write is whole.
    const Record r{std::uint32_t(signal), 0, value};
    ssize_t n;
    do
        n = write(m_out, &r, sizeof r);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof r))
        Abandon(std::string("link: the other role went away (") + std::strerror(errno) + ")");
}

Link::Record Link::Next()
{
    // One deadline covers the whole record: partial reads and interrupted polls do not extend it.
    const std::uint64_t deadline = NowNs() + std::uint64_t(RunDeadline().count()) * 1000000u;
    Record r{};
    std::size_t got = 0;
    while (got < sizeof r) {
        const std::uint64_t now = NowNs();
        if (now >= deadline)
            Abandon("link: no word from the other role before the deadline");
        pollfd pfd{m_in, POLLIN, 0};
        // With under a millisecond left the division gives 0, and poll would return at once and
        // spin; the added 1 makes it wait.
        const int ready = poll(&pfd, 1, int((deadline - now) / 1000000u) + 1);
        if (ready < 0 && errno != EINTR)
            Abandon(std::string("link: poll: ") + std::strerror(errno));
        if (ready <= 0)
            continue;
        const ssize_t n = read(m_in, reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n == 0)
            Abandon("link: the other role ended before it said so");
        if (n < 0 && errno != EINTR)
            Abandon(std::string("link: read: ") + std::strerror(errno));
        if (n > 0)
            got += std::size_t(n);
    }
    return r;
}

std::uint64_t Link::Await(Signal signal) { return AwaitPassing(signal, signal); }

std::uint64_t Link::AwaitPassing(Signal signal, Signal passed)
{
    Record r = Next();
    // When both tags are equal, as Await passes them, this loop never runs and the first record
    // must match.
    while (r.signal != std::uint32_t(signal) && r.signal == std::uint32_t(passed))
        r = Next();
    if (r.signal != std::uint32_t(signal))
        Abandon("link: message " + std::to_string(r.signal) + " where " +
                std::to_string(std::uint32_t(signal)) + " was due");
    return r.value;
}

}  // namespace sockbench
