// W5: multicast receiving, inside a network namespace of sockbench's own. One paced sender
// (plain sockets, the same for every receiver) offers datagrams to a group on loopback; the
// receiver is CUdpSocket2 (packets), CUdpSocket (frames) or a raw recvfrom loop that checks
// what the library's receivers check.

#include "Multicast.h"

#include "RawSockets.h"

#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>

#include <sys/prctl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

namespace sockbench {

namespace {

const char* const kGroup = "239.255.42.1";
constexpr std::uint32_t kBigMessage = 1u << 20;
constexpr std::uint32_t kFrameBody = 3000;
constexpr std::uint32_t kBodyTag = 0x59444f42;  // "BODY": the first bytes of every frame body
constexpr int kBufferFloor = 65536;             // the socket buffer the library asks for
constexpr int kWarmMessages = 4;

DWORD Loopback() { return htonl(INADDR_LOOPBACK); }
DWORD GroupIP() { return inet_addr(kGroup); }

std::uint16_t PickUdpPort()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    socklen_t len = sizeof sa;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        Abandon("multicast: no free port");
    close(s);
    return ntohs(sa.sin_port);
}

// What a receiver has counted so far; one receiving thread writes, the coordinator reads.
struct Counts {
    std::atomic<std::uint64_t> singles{0};  // whole single-packet messages (or good frames)
    std::atomic<std::uint64_t> whole{0};    // split messages delivered with every byte
    std::atomic<std::uint64_t> partial{0};  // split messages delivered short, frames garbled
    std::atomic<std::uint64_t> lastAt{0};
    std::atomic<bool> clockSet{false};
    std::atomic<clockid_t> clock{CLOCK_THREAD_CPUTIME_ID};

    void Publish()
    {
        if (!clockSet.load(std::memory_order_relaxed)) {
            clock.store(ThisThreadClock());
            clockSet.store(true);
        }
    }
    void Bump(std::atomic<std::uint64_t>& what)
    {
        what.store(what.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        lastAt.store(NowNs(), std::memory_order_relaxed);
    }
    std::uint64_t Delivered() const { return singles + whole + partial; }
};

// The offered stream: the datagrams of one message, built once, sent at a pace.
class Sender {
public:
    explicit Sender(std::uint16_t port, McastKind kind) : m_kind(kind)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const unsigned char ttl = 3, loop = 1;
        in_addr iface{};
        iface.s_addr = Loopback();
        if (m_fd < 0 || setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
            setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
            setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface) != 0)
            Abandon("multicast sender: socket options");
        m_to.sin_family = AF_INET;
        m_to.sin_addr.s_addr = GroupIP();
        m_to.sin_port = htons(port);
        Build(kind);
    }
    ~Sender() { close(m_fd); }

    // Single-packet messages (or frames) that prime the receiver.
    void Warm()
    {
        if (m_kind == McastKind::Frame3000) {
            for (int i = 0; i < kWarmMessages; ++i)
                for (const auto& d : m_datagrams)
                    Send(d);
        } else {
            for (int i = 0; i < kWarmMessages; ++i)
                Send(m_single);
        }
    }
    // Offers `messages` messages at mbps megabits per second (0: as fast as the socket
    // takes them). Returns the payload bytes offered.
    std::uint64_t Offer(std::uint64_t messages, double mbps)
    {
        // The sender wakes on time: a 100 us lead at most, sleeps exact to the microsecond.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
        const double nsPerByte = mbps > 0 ? 8000.0 / mbps : 0;
        const std::uint64_t start = NowNs();
        std::uint64_t bytes = 0;
        for (std::uint64_t m = 0; m < messages; ++m) {
            for (const auto& d : m_datagrams) {
                if (nsPerByte > 0) {
                    const std::uint64_t due = start + std::uint64_t(double(bytes) * nsPerByte);
                    const std::uint64_t now = NowNs();
                    if (due > now + 100000) {
                        timespec until{time_t(due / 1000000000u), long(due % 1000000000u)};
                        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
                    }
                }
                Send(d);
                bytes += d.size();
            }
        }
        return bytes;
    }
    std::size_t DatagramsPerMessage() const { return m_datagrams.size(); }

private:
    void Send(const std::vector<std::uint8_t>& d)
    {
        while (sendto(m_fd, d.data(), d.size(), MSG_DONTROUTE,
                      reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to) < 0) {
            if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN)
                Abandon(std::string("multicast sendto: ") + std::strerror(errno));
        }
    }
    void Build(McastKind kind)
    {
        const std::uint8_t* data = Payload();
        auto packet = [&](std::uint8_t split, std::uint16_t count, std::uint16_t index,
                          const std::uint8_t* p, std::uint32_t len) {
            std::vector<std::uint8_t> d(kPackHead + len);
            EncodePackHead(d.data(), PackHead{2, split, kDataType, count, index, len, Loopback()});
            std::memcpy(d.data() + kPackHead, p, len);
            return d;
        };
        m_single = packet(0, 1, 1, data, kPackMaxData);
        switch (kind) {
        case McastKind::Packet3000: m_datagrams.push_back(m_single); break;
        case McastKind::Packet1MiB: {
            const std::uint32_t full = kBigMessage / kPackMaxData,
                                rest = kBigMessage % kPackMaxData;
            const std::uint16_t count = std::uint16_t(full + (rest ? 1 : 0));
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t len = i < full ? std::uint32_t(kPackMaxData) : rest;
                m_datagrams.push_back(packet(1, count, std::uint16_t(i + 1),
                                             data + std::size_t(i) * kPackMaxData, len));
            }
            break;
        }
        case McastKind::Frame3000: {
            std::vector<std::uint8_t> head(kFrameHead), body(data, data + kFrameBody);
            EncodeFrameHead(head.data(), kDataType, kFrameBody);
            PutLE32(body.data(), kBodyTag);
            m_datagrams.push_back(head);
            m_datagrams.push_back(body);
            break;
        }
        }
    }

    McastKind m_kind;
    int m_fd;
    sockaddr_in m_to{};
    std::vector<std::uint8_t> m_single;
    std::vector<std::vector<std::uint8_t>> m_datagrams;
};

// Sorts what a packet or frame receiver delivers into the counts.
void Classify(Counts& c, McastKind kind, DWORD dwDataLen, const BYTE* pData)
{
    c.Publish();
    if (kind == McastKind::Frame3000) {
        // A lost datagram makes the framed reader join a header to the next frame's bytes.
        if (dwDataLen == kFrameBody && GetLE32(pData) == kBodyTag)
            c.Bump(c.singles);
        else
            c.Bump(c.partial);
    } else if (dwDataLen == std::uint32_t(kPackMaxData)) {
        c.Bump(c.singles);
    } else if (dwDataLen == kBigMessage) {
        c.Bump(c.whole);
    } else {
        c.Bump(c.partial);
    }
}

class PacketReceiver : public CUdpSocket2 {
public:
    PacketReceiver(Counts& counts, McastKind kind) : m_counts(counts), m_kind(kind) {}
    ~PacketReceiver() override { Close(); }

protected:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD /*wDataType*/) override
    {
        Classify(m_counts, m_kind, dwDataLen, pData);
        return 1;
    }

private:
    Counts& m_counts;
    McastKind m_kind;
};

class FrameReceiver : public CUdpSocket {
public:
    explicit FrameReceiver(Counts& counts) : m_counts(counts) {}
    ~FrameReceiver() override { Close(); }

protected:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD /*wDataType*/) override
    {
        Classify(m_counts, McastKind::Frame3000, dwDataLen, pData);
        return 1;
    }

private:
    Counts& m_counts;
};

// The raw receiver: one blocking recvfrom per datagram, and the checks that the library's
// receivers make (a packet's length against its header; a frame is a header datagram and
// the body datagram that follows it). Split messages are collected by copying each packet,
// as the design asks; the buffer is reused rather than allocated and zero-filled each time.
class RawReceiver {
public:
    RawReceiver(std::uint16_t port, McastKind kind, Counts& counts) : m_kind(kind), m_counts(counts)
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1, zero = 0;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = GroupIP();
        sa.sin_port = htons(port);
        ip_mreq mreq{};
        mreq.imr_multiaddr.s_addr = GroupIP();
        mreq.imr_interface.s_addr = Loopback();
        int rcvbuf = 0;
        socklen_t len = sizeof rcvbuf;
        getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
        if (rcvbuf < kBufferFloor)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &kBufferFloor, sizeof kBufferFloor);
        if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0 ||
            bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
            Abandon(std::string("raw multicast receiver: ") + std::strerror(errno));
        m_thread = std::thread([this] { Run(); });
    }
    ~RawReceiver()
    {
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }

private:
    void Run()
    {
        std::vector<std::uint8_t> buf(65536);
        std::vector<std::uint8_t> message(std::size_t(kBigMessage / kPackMaxData + 1) *
                                          kPackMaxData);
        bool headHeld = false;
        std::uint32_t got = 0;  // packets of the split message since its first or the last end
        for (;;) {
            const ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                return;  // shut down
            }
            m_counts.Publish();
            const std::uint8_t* d = buf.data();
            if (m_kind == McastKind::Frame3000) {
                if (n == kFrameHead && GetLE16(d) == kFrameMagic) {
                    headHeld = true;
                } else if (headHeld) {
                    headHeld = false;
                    if (std::size_t(n) == kFrameBody && GetLE32(d) == kBodyTag)
                        m_counts.Bump(m_counts.singles);
                    else
                        m_counts.Bump(m_counts.partial);
                }
                continue;
            }
            if (n < kPackHead)
                continue;
            const PackHead h = DecodePackHead(d);
            if (std::size_t(h.len) + kPackHead != std::size_t(n) ||
                h.len > std::uint32_t(kPackMaxData))
                continue;
            if (h.split == 0) {
                m_counts.Bump(m_counts.singles);
                continue;
            }
            // Like any receiver that hands over a message in one piece, the loop collects the
            // packets in order, here in one buffer kept across messages.
            if (h.index == 1)
                got = 0;
            if (std::size_t(got + 1) * kPackMaxData <= message.size())
                std::memcpy(message.data() + std::size_t(got) * kPackMaxData, d + kPackHead, h.len);
            ++got;
            if (h.index == h.count) {
                m_counts.Bump(got == h.count ? m_counts.whole : m_counts.partial);
                got = 0;
            }
        }
    }

    McastKind m_kind;
    Counts& m_counts;
    int m_fd;
    std::thread m_thread;
};

// Waits until the receiver has gone quiet for 100 ms (or has everything).
void WaitQuiet(const Counts& c, std::uint64_t expected)
{
    const std::uint64_t deadline = NowNs() + 30000000000ull;
    for (;;) {
        const timespec tick{0, 10000000};
        nanosleep(&tick, nullptr);
        const std::uint64_t now = NowNs();
        if (c.Delivered() >= expected || now > deadline ||
            now - c.lastAt.load(std::memory_order_relaxed) > 100000000)
            return;
    }
}

}  // namespace

RunResult RunMulticast(const McastRun& run, bool library)
{
    const std::uint16_t port = PickUdpPort();
    Counts counts;
    std::unique_ptr<CUdpSocket2> packets;
    std::unique_ptr<CUdpSocket> frames;
    std::unique_ptr<RawReceiver> raw;
    if (!library) {
        raw.reset(new RawReceiver(port, run.kind, counts));
    } else if (run.kind == McastKind::Frame3000) {
        frames.reset(new FrameReceiver(counts));
        if (!frames->Init(port, GroupIP(), UDP_RECV_ONLY, Loopback()))
            Abandon("CUdpSocket::Init failed");
    } else {
        packets.reset(new PacketReceiver(counts, run.kind));
        if (!packets->Init(port, GroupIP(), UDP_RECV_ONLY, Loopback()))
            Abandon("CUdpSocket2::Init failed");
    }

    Sender sender(port, run.kind);
    // Primes the path and lets the receiving thread publish its clock.
    const std::uint64_t warmDeadline = NowNs() + 10000000000ull;
    while (!counts.clockSet) {
        sender.Warm();
        const timespec tick{0, 20000000};
        nanosleep(&tick, nullptr);
        if (NowNs() > warmDeadline)
            Abandon("multicast: no warm-up datagram arrived");
    }
    WaitQuiet(counts, ~0ull);
    const std::uint64_t singles0 = counts.singles, whole0 = counts.whole, partial0 = counts.partial;
    const clockid_t rxClock = counts.clock;

    const std::uint64_t rxCpu0 = ClockNs(rxClock);
    const std::uint64_t proc0 = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
    CpuSpan txCpu;
    txCpu.Start();
    const std::uint64_t begin = NowNs();
    const std::uint64_t offeredBytes = sender.Offer(run.messages, run.mbps);
    const std::uint64_t sendEnd = NowNs();
    RunResult r;
    r.txCpuNs = double(txCpu.Stop());
    const std::uint64_t delivered0 = singles0 + whole0 + partial0;
    WaitQuiet(counts, delivered0 + run.messages);
    r.rxCpuNs = double(ClockNs(rxClock) - rxCpu0);
    r.procCpuNs = double(ClockNs(CLOCK_PROCESS_CPUTIME_ID) - proc0);
    const std::uint64_t last = counts.lastAt.load();
    r.seconds = double(std::max(last, sendEnd) - begin) * 1e-9;

    const std::uint64_t singles = counts.singles - singles0, whole = counts.whole - whole0,
                        partial = counts.partial - partial0;
    const std::uint64_t good = run.kind == McastKind::Packet1MiB ? whole : singles;
    const std::uint64_t msgBytes =
        run.kind == McastKind::Packet1MiB
            ? kBigMessage
            : (run.kind == McastKind::Frame3000 ? kFrameBody : kPackMaxData);
    r.messages = good;
    r.bytes = good * msgBytes;
    r.offered = run.messages;
    r.whole = whole;
    r.partial = partial;
    r.offeredSeconds = double(sendEnd - begin) * 1e-9;
    r.offeredBytes = offeredBytes;
    return r;
}

const char* KindName(McastKind kind)
{
    switch (kind) {
    case McastKind::Packet3000:
        return "CUdpSocket2, 3000-byte datagrams (single-packet messages of 2984 bytes)";
    case McastKind::Packet1MiB: return "CUdpSocket2, 1 MiB messages (352 datagrams each)";
    case McastKind::Frame3000:
        return "CUdpSocket, frames of 3000 bytes (an 8-byte header datagram and a 3000-byte body datagram)";
    }
    return "";
}

}  // namespace sockbench
