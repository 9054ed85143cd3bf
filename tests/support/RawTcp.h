#pragma once

// Plain blocking TCP peers on loopback, written against the POSIX socket interface alone, so
// that a test can send any bytes at any pace, stop inside a message, or reset: a connecting
// peer and an accepting listener on an ephemeral port.

#include <socketlib/platform/Types.h>

#include "support/Bytes.h"
#include "support/Wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace testing_support {

// Moves all n bytes at p through io(at, left), a send or a receive on a blocking socket,
// again after an interrupted call; false on an error or the end of the stream.
template <class Ptr, class Io>
bool Whole(Ptr p, std::size_t n, Io io)
{
    while (n > 0) {
        const ssize_t k = io(p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Sends all n bytes on a blocking socket; false on an error.
inline bool SendAll(int fd, const BYTE* p, std::size_t n)
{
    return Whole(
        p, n, [fd](const BYTE* at, std::size_t left) { return send(fd, at, left, MSG_NOSIGNAL); });
}

// A plain blocking TCP peer on loopback, written against the system alone.
class RawPeer {
public:
    RawPeer() { m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
    ~RawPeer() { Close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int Fd() const { return m_fd; }

    bool Connect(UINT port)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return false;
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    bool Send(const BYTE* p, std::size_t n) { return SendAll(m_fd, p, n); }
    bool Send(const Bytes& b) { return Send(b.data(), b.size()); }
    // Reads exactly n bytes; false on end of stream or error.
    bool ReceiveExactly(BYTE* p, std::size_t n)
    {
        const int fd = m_fd;
        return Whole(p, n, [fd](BYTE* at, std::size_t left) { return recv(fd, at, left, 0); });
    }
    // Closes with a reset: SO_LINGER on with a time of 0.
    void Reset()
    {
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// A plain listening socket on an ephemeral loopback port.
class RawListener {
public:
    explicit RawListener(int backlog = 16)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
               listen(m_fd, backlog) == 0 &&
               getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        m_port = ntohs(sa.sin_port);
    }
    ~RawListener() { close(m_fd); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool Ok() const { return m_ok; }
    UINT Port() const { return m_port; }
    int Fd() const { return m_fd; }
    // One pending connection within timeoutMs, or -1.
    int Accept(int timeoutMs = static_cast<int>(kDeadline.count()))
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return -1;
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    UINT m_port = 0;
    bool m_ok = false;
};

}  // namespace testing_support
