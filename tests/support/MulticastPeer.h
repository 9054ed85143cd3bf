#pragma once

// A plain socket in a multicast group, written against the system's socket interface alone,
// for the multicast tests (which run inside a network namespace of their own): it receives
// datagrams with their time-to-live and sends crafted ones.

#include <socketlib/platform/Types.h>

#include "support/Bytes.h"
#include "support/Wait.h"

#if defined(_WIN32)
#  include <mswsock.h>
#  include <ws2tcpip.h>
#else
#  include <arpa/inet.h>
#  include <netinet/in.h>
#  include <poll.h>
#  include <sys/socket.h>
#  include <unistd.h>
#endif

#include <cstddef>
#include <cstring>

namespace testing_support {

inline DWORD Ip(const char* dotted) { return inet_addr(dotted); }
inline const DWORD kLoopback = Ip("127.0.0.1");

#if defined(_WIN32)
// The plain peers' calls under their Linux names.
inline int close(SOCKET s) { return closesocket(s); }
inline int poll(pollfd* fds, ULONG n, int timeoutMs) { return WSAPoll(fds, n, timeoutMs); }
// Windows takes a receive buffer of any size from anyone.
#  define SO_RCVBUFFORCE SO_RCVBUF
#endif

// One datagram as a plain member of the group saw it.
struct Datagram {
    Bytes bytes;
    int ttl = -1;
    sockaddr_in from{};
};

// A plain socket in the group: receives with the time-to-live of each datagram, and sends
// crafted datagrams.
class PlainPeer {
public:
    // join: false for a peer that only sends. Windows binds the any address, never the group.
    PlainPeer(DWORD group, WORD port, bool join = true, DWORD iface = kLoopback)
        : m_group(group),
          m_port(port)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        SetOption(SOL_SOCKET, SO_REUSEADDR, 1);
#if !defined(_WIN32)
        SetOption(IPPROTO_IP, IP_MULTICAST_ALL, 0);
#endif
        SetOption(IPPROTO_IP, IP_RECVTTL, 1);
        SetOption(SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
#if defined(_WIN32)
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
#else
        sa.sin_addr.s_addr = group;
#endif
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ip_mreq mreq{};
        mreq.imr_multiaddr.s_addr = group;
        mreq.imr_interface.s_addr = iface;
        if (join)
            m_ok = m_ok && setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                                      reinterpret_cast<const char*>(&mreq), sizeof mreq) == 0;
        in_addr ifaddr{};
        ifaddr.s_addr = iface;
        setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&ifaddr),
                   sizeof ifaddr);
        // Loopback on, or the other members on this host would not get what it sends.
        SetOption(IPPROTO_IP, IP_MULTICAST_LOOP, 1);
#if defined(_WIN32)
        GUID id = WSAID_WSARECVMSG;
        DWORD got = 0;
        WSAIoctl(m_fd, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &m_recvMsg,
                 sizeof m_recvMsg, &got, nullptr, nullptr);
#endif
    }
    ~PlainPeer() { close(m_fd); }
    PlainPeer(const PlainPeer&) = delete;
    PlainPeer& operator=(const PlainPeer&) = delete;

    bool Ok() const { return m_ok; }
    SOCKET Fd() const { return m_fd; }

    bool Send(const Bytes& b) const
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = m_group;
        const auto sent =
            sendto(m_fd, reinterpret_cast<const char*>(b.data()), static_cast<Length>(b.size()), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to);
        return sent >= 0 && static_cast<std::size_t>(sent) == b.size();
    }

    // The next datagram, within timeoutMs; false when none came. The time-to-live is -1 where
    // the system does not report it.
    bool Receive(Datagram& d, int timeoutMs = static_cast<int>(kDeadline.count())) const
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        d.bytes.assign(70000, 0);
        d.ttl = -1;
        return ReceiveMessage(d);
    }

    // True when no datagram waits (nothing more came before a sentinel that was read).
    bool Empty() const
    {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

private:
#if defined(_WIN32)
    using Length = int;
#else
    using Length = std::size_t;
#endif

    void SetOption(int level, int name, int value)
    {
        setsockopt(m_fd, level, name, reinterpret_cast<const char*>(&value), sizeof value);
    }

    // One datagram into d.bytes, its sender and its time-to-live.
    bool ReceiveMessage(Datagram& d) const
    {
        char control[128];
#if defined(_WIN32)
        if (!m_recvMsg)
            return false;
        WSABUF piece{ULONG(d.bytes.size()), reinterpret_cast<char*>(d.bytes.data())};
        WSAMSG mh{};
        mh.name = reinterpret_cast<sockaddr*>(&d.from);
        mh.namelen = sizeof d.from;
        mh.lpBuffers = &piece;
        mh.dwBufferCount = 1;
        mh.Control = WSABUF{sizeof control, control};
        DWORD n = 0;
        if (m_recvMsg(m_fd, &mh, &n, nullptr, nullptr) != 0)
            return false;
        d.bytes.resize(n);
        for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&mh); c; c = WSA_CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                std::memcpy(&d.ttl, WSA_CMSG_DATA(c), sizeof d.ttl);
#else
        iovec io{d.bytes.data(), d.bytes.size()};
        msghdr mh{};
        mh.msg_name = &d.from;
        mh.msg_namelen = sizeof d.from;
        mh.msg_iov = &io;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(m_fd, &mh, 0);
        if (n < 0)
            return false;
        d.bytes.resize(static_cast<std::size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                std::memcpy(&d.ttl, CMSG_DATA(c), sizeof d.ttl);
#endif
        return true;
    }

    SOCKET m_fd = INVALID_SOCKET;
    DWORD m_group;
    WORD m_port;
    bool m_ok = false;
#if defined(_WIN32)
    LPFN_WSARECVMSG m_recvMsg = nullptr;
#endif
};

}  // namespace testing_support
