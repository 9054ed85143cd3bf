/*
 * Joins a multicast group on the loopback interface and exchanges datagrams with it. The
 * constructor does the whole setup and stores the descriptor only when each step has worked, so
 * Valid tells whether Send and Receive can be used. Receive waits with poll until its deadline and
 * reports the time-to-live along with the data.
 */
#include "McastPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace testing_support {

namespace {

bool SetInt(int fd, int level, int name, int value)
{
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

McastPeer::McastPeer(const char* group)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // Already in network byte order, so it goes into the addresses unconverted; m_port is kept in
    // host order and converted on each use.
    m_group = ::inet_addr(group);
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = m_group;
    membership.imr_interface = loopback;
    // Bound to the group's address, the socket hears that group only; room for a burst of a
    // few MiB, so that nothing sockcat sends back to back is dropped here.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = m_group;
    socklen_t len = sizeof addr;
    // The first failing step ends the chain, and the descriptor is closed. SO_RCVBUFFORCE needs a
    // privilege, so plain SO_RCVBUF, which the system may cap, is the second choice; 16 << 20 is
    // 16 MiB. The port is left 0 for bind to choose, and getsockname reads it back.
    if (!SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1) ||
        (!SetInt(fd, SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20) &&
         !SetInt(fd, SOL_SOCKET, SO_RCVBUF, 16 << 20)) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0 ||
        !SetInt(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0) || !SetInt(fd, IPPROTO_IP, IP_RECVTTL, 1)) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_port = ntohs(addr.sin_port);
}

McastPeer::~McastPeer()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool McastPeer::Send(const std::string& datagram)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = m_group;
    to.sin_port = htons(m_port);
    return ::sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(datagram.size());
}

bool McastPeer::Receive(std::string& datagram, int& ttl, Deadline deadline)
{
    for (;;) {
        // Worked out anew in each round, so interruptions do not stretch the deadline. A negative
        // time becomes 0, since poll would take it as no limit; a datagram already waiting is thus
        // still read after the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // Larger than the 65507 bytes a UDP datagram over IPv4 can carry, so nothing is cut off.
        std::vector<char> buffer(65536);
        char control[64];
        iovec iov{buffer.data(), buffer.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // poll can report a datagram that is then discarded, and a blocking read would wait past
        // the deadline.
        const ssize_t n = ::recvmsg(m_fd, &msg, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n < 0)
            return false;
        // Stays -1 when no time-to-live came with the datagram. An empty datagram (n is 0) still
        // counts as received.
        ttl = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                ttl = *reinterpret_cast<int*>(CMSG_DATA(c));
        datagram.assign(buffer.data(), static_cast<std::size_t>(n));
        return true;
    }
}

}  // namespace testing_support
