#pragma once

// A member of a multicast group for the sockcat tests, on plain POSIX sockets and the
// interface 127.0.0.1: it sends datagrams to the group and reads what the group carries,
// with the time-to-live each datagram came with. The tests run inside a network namespace
// of their own.

#include "WirePeer.h"

#include <cstdint>
#include <string>

namespace testing_support {

class McastPeer {
public:
    // Joins `group` (dotted text) on a port of the system's choice.
    explicit McastPeer(const char* group);
    ~McastPeer();
    McastPeer(const McastPeer&) = delete;
    McastPeer& operator=(const McastPeer&) = delete;

    bool Valid() const { return m_fd >= 0; }
    std::uint16_t Port() const { return m_port; }
    bool Send(const std::string& datagram);
    // The next datagram, or false at the deadline; ttl gets its time-to-live.
    bool Receive(std::string& datagram, int& ttl, Deadline deadline);

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    std::uint32_t m_group = 0;
};

}  // namespace testing_support
