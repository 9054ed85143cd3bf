#pragma once

// Plain loopback sockets for the raw peers, and the frame and packet parsing that they do
// exactly as the wire formats ask (8-byte frame header, 16-byte packet header; both
// little-endian), written from the formats and not from the library.

#include "Measure.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace sockbench {

inline void PutLE16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
inline void PutLE32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}
inline std::uint16_t GetLE16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
inline std::uint32_t GetLE32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

constexpr int kFrameHead = 8;
constexpr std::uint16_t kFrameMagic = 0x0322;
constexpr int kPackHead = 16;
constexpr int kPackMaxData = 2984;
constexpr int kPackMaxSize = kPackHead + kPackMaxData;

inline void EncodeFrameHead(std::uint8_t* p, std::uint16_t type, std::uint32_t len)
{
    PutLE16(p, kFrameMagic);
    PutLE16(p + 2, type);
    PutLE32(p + 4, len);
}

struct PackHead {
    std::uint8_t type, split;
    std::uint16_t dataType, count, index;
    std::uint32_t len, sender;
};
inline void EncodePackHead(std::uint8_t* p, const PackHead& h)
{
    p[0] = h.type;
    p[1] = h.split;
    PutLE16(p + 2, h.dataType);
    PutLE16(p + 4, h.count);
    PutLE16(p + 6, h.index);
    PutLE32(p + 8, h.len);
    std::memcpy(p + 12, &h.sender, 4);
}
inline PackHead DecodePackHead(const std::uint8_t* p)
{
    PackHead h;
    h.type = p[0];
    h.split = p[1];
    h.dataType = GetLE16(p + 2);
    h.count = GetLE16(p + 4);
    h.index = GetLE16(p + 6);
    h.len = GetLE32(p + 8);
    std::memcpy(&h.sender, p + 12, 4);
    return h;
}

inline void SetNoDelay(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A blocking listening socket on 127.0.0.1 and a port the system picks.
inline int RawListen(std::uint16_t& port, int backlog = 128)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        Abandon(std::string("raw listen: ") + std::strerror(errno));
    port = ntohs(sa.sin_port);
    return fd;
}

inline int RawAccept(int listenFd)
{
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        Abandon(std::string("raw accept: ") + std::strerror(errno));
    SetNoDelay(fd);
    return fd;
}

// A blocking connection to 127.0.0.1:port with TCP_NODELAY.
inline int RawConnect(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        Abandon(std::string("raw connect: ") + std::strerror(errno));
    SetNoDelay(fd);
    return fd;
}

// Blocking send of every byte.
inline void SendAll(int fd, const void* p, std::size_t n, int flags = 0)
{
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t k = send(fd, c, n, flags | MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            Abandon(std::string("raw send: ") + std::strerror(errno));
        }
        c += k;
        n -= std::size_t(k);
    }
}

// Blocking gather send of a header and its data, in one call while the system takes it all.
inline void SendPairAll(int fd, const void* head, std::size_t headLen, const void* data,
                        std::size_t dataLen)
{
    iovec iov[2] = {{const_cast<void*>(head), headLen}, {const_cast<void*>(data), dataLen}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = dataLen ? 2 : 1;
    std::size_t left = headLen + dataLen;
    while (left > 0) {
        const ssize_t k = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (k < 0) {
            if (errno == EINTR)
                continue;
            Abandon(std::string("raw sendmsg: ") + std::strerror(errno));
        }
        left -= std::size_t(k);
        std::size_t done = std::size_t(k);
        while (done > 0 && msg.msg_iovlen > 0) {
            if (done >= msg.msg_iov[0].iov_len) {
                done -= msg.msg_iov[0].iov_len;
                ++msg.msg_iov;
                --msg.msg_iovlen;
            } else {
                msg.msg_iov[0].iov_base = static_cast<char*>(msg.msg_iov[0].iov_base) + done;
                msg.msg_iov[0].iov_len -= done;
                done = 0;
            }
        }
    }
}

// One framed message as the wire design sends it: the header in one call (held back with
// MSG_MORE when a body follows, so that both leave in one segment), then the body from the
// caller's memory in calls of at most 1 MiB.
inline void SendFrameTwoCalls(int fd, const std::uint8_t* data, std::uint32_t len,
                              std::uint16_t type)
{
    std::uint8_t head[kFrameHead];
    EncodeFrameHead(head, type, len);
    SendAll(fd, head, kFrameHead, len ? MSG_MORE : 0);
    constexpr std::uint32_t kStep = 1u << 20;
    for (std::uint32_t off = 0; off < len; off += kStep)
        SendAll(fd, data + off, std::min(kStep, len - off));
}

// One framed message in a single gather send.
inline void SendFrameGather(int fd, const std::uint8_t* data, std::uint32_t len, std::uint16_t type)
{
    std::uint8_t head[kFrameHead];
    EncodeFrameHead(head, type, len);
    SendPairAll(fd, head, kFrameHead, data, len);
}

// The packetising rule, on a plain socket: under 2984 bytes one packet (split 0), otherwise
// full packets and a short last one (split 1), numbered 1 to the count; paced, with a
// 5 ms pause after each full packet.
inline void SendPacketsRaw(int fd, const std::uint8_t* data, std::uint32_t size,
                           std::uint16_t dataType, bool paced)
{
    std::uint8_t head[kPackHead];
    PackHead h{34, 0, dataType, 1, 1, size, htonl(INADDR_LOOPBACK)};
    if (size < std::uint32_t(kPackMaxData)) {
        EncodePackHead(head, h);
        SendPairAll(fd, head, kPackHead, data, size);
        return;
    }
    const std::uint32_t full = size / kPackMaxData, rest = size % kPackMaxData;
    h.split = 1;
    h.count = std::uint16_t(full + (rest ? 1 : 0));
    for (std::uint32_t i = 0; i < h.count; ++i) {
        h.index = std::uint16_t(i + 1);
        h.len = i < full ? std::uint32_t(kPackMaxData) : rest;
        EncodePackHead(head, h);
        SendPairAll(fd, head, kPackHead, data + std::size_t(i) * kPackMaxData, h.len);
        if (paced && i < full) {
            const timespec pause{0, 5000000};
            nanosleep(&pause, nullptr);
        }
    }
}

// What both receiving halves share: a buffer made once, reads appended to what it holds,
// every complete unit at the front handed to the caller in place, and the rest moved to the
// front once per read.
class HeldBytes {
public:
    explicit HeldBytes(std::size_t size) : m_buf(size) {}
    // One read of at most readSize bytes on fd; then next(p, held) is called at each unit
    // held and returns the length of the whole unit it used there, or 0 for a unit not yet
    // complete. Returns the count read (0: closed; -1 and errno on failure).
    template <class Next>
    ssize_t ReadOnce(int fd, std::size_t readSize, Next&& next)
    {
        ssize_t n;
        do
            n = recv(fd, m_buf.data() + m_held, readSize, 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return n;
        m_held += std::size_t(n);
        std::size_t pos = 0;
        while (pos < m_held) {
            const std::size_t used = next(m_buf.data() + pos, m_held - pos);
            if (used == 0)
                break;
            pos += used;
        }
        if (pos > 0) {
            std::memmove(m_buf.data(), m_buf.data() + pos, m_held - pos);
            m_held -= pos;
        }
        return n;
    }

private:
    std::vector<std::uint8_t> m_buf;
    std::size_t m_held = 0;
};

// The receiving half of a framed stream: reads of readSize bytes, every complete frame
// handed over in place. The buffer is large enough for the longest frame plus one read.
class FrameStream {
public:
    FrameStream(std::size_t maxFrame, std::size_t readSize)
        : m_bytes(maxFrame + kFrameHead + readSize),
          m_readSize(readSize)
    {
    }
    // One read on fd. Returns the count read (0: closed; -1 and errno on failure).
    template <class OnFrame>
    ssize_t ReadOnce(int fd, OnFrame&& onFrame)
    {
        auto next = [&](const std::uint8_t* p, std::size_t held) -> std::size_t {
            if (held < std::size_t(kFrameHead))
                return 0;
            if (GetLE16(p) != kFrameMagic)
                Abandon("raw frame stream: bad magic");
            const std::uint32_t len = GetLE32(p + 4);
            if (held < kFrameHead + std::size_t(len))
                return 0;
            onFrame(len, p + kFrameHead, GetLE16(p + 2));
            return kFrameHead + std::size_t(len);
        };
        return m_bytes.ReadOnce(fd, m_readSize, next);
    }

private:
    HeldBytes m_bytes;
    std::size_t m_readSize;
};

// The receiving half of a packet stream: reads of at most one packet (3000 bytes) into a
// 96000-byte buffer; single-packet messages are handed over in place, split ones collected
// in a reassembly buffer kept across messages and handed over at their last packet.
class PacketStream {
public:
    PacketStream() : m_bytes(96000) {}
    template <class OnMessage>
    ssize_t ReadOnce(int fd, OnMessage&& onMessage)
    {
        auto next = [&](const std::uint8_t* p, std::size_t held) -> std::size_t {
            if (held < std::size_t(kPackHead))
                return 0;
            const PackHead h = DecodePackHead(p);
            if (h.len > std::uint32_t(kPackMaxData))
                Abandon("raw packet stream: bad packet length");
            if (held < kPackHead + std::size_t(h.len))
                return 0;
            const std::uint8_t* data = p + kPackHead;
            if (h.split == 0) {
                onMessage(h.len, data, h.dataType);
            } else {
                if (h.index == 1) {
                    m_msg.resize(std::size_t(h.count) * kPackMaxData);
                    m_msgLen = 0;
                }
                if (m_msgLen + h.len > m_msg.size())
                    Abandon("raw packet stream: message overruns");
                std::memcpy(m_msg.data() + m_msgLen, data, h.len);
                m_msgLen += h.len;
                if (h.index == h.count)
                    onMessage(std::uint32_t(m_msgLen), m_msg.data(), h.dataType);
            }
            return kPackHead + std::size_t(h.len);
        };
        return m_bytes.ReadOnce(fd, kPackMaxSize, next);
    }

private:
    HeldBytes m_bytes;
    std::vector<std::uint8_t> m_msg;
    std::size_t m_msgLen = 0;
};

// A level-triggered epoll set; Wait returns the ready descriptors' tags.
class Poller {
public:
    Poller() : m_fd(epoll_create1(EPOLL_CLOEXEC)) {}
    ~Poller() { close(m_fd); }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    void Add(int fd, std::uint64_t tag)
    {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev);
    }
    int Wait(epoll_event* ready, int max, int timeoutMs)
    {
        int n;
        do
            n = epoll_wait(m_fd, ready, max, timeoutMs);
        while (n < 0 && errno == EINTR);
        return n;
    }

private:
    int m_fd;
};

// Reads from fd into stream (a FrameStream or PacketStream) until the tally is complete:
// one read per readiness, or blocking reads. who names the peer in errors.
template <class Stream>
void Drain(const char* who, int fd, Stream& stream, Tally& tally, bool perReadiness)
{
    Poller poller;
    if (perReadiness)
        poller.Add(fd, 0);
    epoll_event ready[1];
    auto onMessage = [&](std::uint32_t len, const std::uint8_t*, std::uint16_t) { tally.Add(len); };
    while (tally.Count() < tally.Total()) {
        if (perReadiness && poller.Wait(ready, 1, 1000) <= 0)
            continue;
        if (stream.ReadOnce(fd, onMessage) <= 0)
            Abandon(std::string(who) + ": the stream ended early");
    }
}

}  // namespace sockbench
