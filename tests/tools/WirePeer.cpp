#include "WirePeer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

namespace {

// Clamped at zero because poll takes a negative timeout as "wait for ever".
int MillisecondsLeft(Deadline deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// True means that the next call on fd will not block, not that it will succeed: poll also returns
// on a hang-up or an error. A deadline already past still polls once with timeout 0, so data that
// is already there is seen.
bool WaitFor(int fd, short events, Deadline deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, MillisecondsLeft(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        // After a signal the loop polls again with the time left worked out afresh, so
        // interruptions do not stretch the deadline.
        if (errno != EINTR)
            return false;
    }
}

sockaddr_in Loopback(std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binding to port 0 makes the system choose a free port, which getsockname then reads back. The
// caller owns the returned descriptor.
int BoundSocket(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in addr = Loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace

std::string Hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, since a negative char shifted right would index before the table.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string MessageLine(std::uint16_t type, std::string_view bytes)
{
    return std::to_string(type) + " " + Hex(bytes) + "\n";
}

std::string Lines(const std::vector<WireFrame>& messages)
{
    std::string text;
    for (const auto& m : messages)
        text += MessageLine(m.type, m.bytes);
    return text;
}

// Type 0x0102 with a 3-byte payload gives the header 22 03 02 01 03 00 00 00.
std::string EncodeFrame(std::uint16_t type, std::string_view payload)
{
    const auto len = static_cast<std::uint32_t>(payload.size());
    std::string frame = {'\x22',
                         '\x03',
                         static_cast<char>(type & 0xff),
                         static_cast<char>(type >> 8),
                         static_cast<char>(len & 0xff),
                         static_cast<char>((len >> 8) & 0xff),
                         static_cast<char>((len >> 16) & 0xff),
                         static_cast<char>(len >> 24)};
    frame.append(payload);
    return frame;
}

// Nothing is removed from the held bytes until the whole frame is there, so a false return leaves
// both them and `frame` as they were, and the call can be repeated after more is fed.
bool FrameParser::Next(WireFrame& frame)
{
    if (m_badMagic || m_held.size() < 8)
        return false;
    const auto byte = [this](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(m_held[i]));
    };
    if (byte(0) != 0x22 || byte(1) != 0x03) {
        m_badMagic = true;
        return false;
    }
    const std::uint32_t len = byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24;
    // The length is widened before the header size is added, so that with a 64-bit size_t a length
    // near the 32-bit limit cannot wrap to a small sum.
    if (m_held.size() < 8 + static_cast<std::size_t>(len))
        return false;
    frame.type = static_cast<std::uint16_t>(byte(2) | byte(3) << 8);
    frame.bytes = m_held.substr(8, len);
    m_held.erase(0, 8 + static_cast<std::size_t>(len));
    return true;
}

namespace {
void PutLE(std::string& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xff);
}
// The caller makes sure that at + bytes lies within the input.
std::uint32_t GetLE(std::string_view in, std::size_t at, int bytes)
{
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}
}  // namespace

std::string EncodePacket(const WirePacket& p)
{
    std::string out;
    PutLE(out, p.packType, 1);
    PutLE(out, p.split, 1);
    PutLE(out, p.type, 2);
    PutLE(out, p.count, 2);
    PutLE(out, p.index, 2);
    PutLE(out, static_cast<std::uint32_t>(p.data.size()), 4);
    out.append(reinterpret_cast<const char*>(&p.senderIp), 4);  // network order as it lies
    out += p.data;
    return out;
}

std::vector<WirePacket> Packetise(std::uint8_t packType, std::uint16_t type,
                                  std::string_view message, std::uint32_t senderIp)
{
    // 7000 bytes give full = 2 and rest = 1032, so three packets of 2984, 2984 and 1032 bytes,
    // indexed from 1. Exactly 2984 bytes give one packet with split flag 1 and no empty one after
    // it. An empty message still gives one packet, without data.
    const std::size_t full = message.size() / kPacketData;
    const std::size_t rest = message.size() % kPacketData;
    const auto count = static_cast<std::uint16_t>(full + (rest ? 1 : 0));
    std::vector<WirePacket> packets;
    if (full == 0) {
        packets.push_back({packType, 0, type, 1, 1, senderIp, std::string(message)});
        return packets;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from = i * kPacketData;
        packets.push_back(
            {packType, 1, type, count, static_cast<std::uint16_t>(i + 1), senderIp,
             std::string(message.substr(from, std::min(kPacketData, message.size() - from)))});
    }
    return packets;
}

std::string EncodePackets(const std::vector<WirePacket>& packets)
{
    std::string out;
    for (const auto& p : packets)
        out += EncodePacket(p);
    return out;
}

bool PacketParser::Next(WirePacket& p)
{
    if (m_held.size() < 16)
        return false;
    const std::uint32_t len = GetLE(m_held, 8, 4);
    if (m_held.size() < 16 + static_cast<std::size_t>(len))
        return false;
    p.packType = static_cast<std::uint8_t>(GetLE(m_held, 0, 1));
    p.split = static_cast<std::uint8_t>(GetLE(m_held, 1, 1));
    p.type = static_cast<std::uint16_t>(GetLE(m_held, 2, 2));
    p.count = static_cast<std::uint16_t>(GetLE(m_held, 4, 2));
    p.index = static_cast<std::uint16_t>(GetLE(m_held, 6, 2));
    // Copied byte for byte, as EncodePacket writes it, so the address keeps its network order
    // whatever the host's byte order.
    std::memcpy(&p.senderIp, m_held.data() + 12, 4);
    p.data = m_held.substr(16, len);
    m_held.erase(0, 16 + static_cast<std::size_t>(len));
    return true;
}

std::uint32_t LocalIPv4()
{
    char name[256] = {};
    // The last byte is held back so that a name cut short still ends in a zero.
    if (::gethostname(name, sizeof name - 1) != 0)
        return 0;
    addrinfo hints{};
    // Restricting the family to IPv4 is what makes the cast to sockaddr_in below valid.
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
        return 0;
    const std::uint32_t ip = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return ip;
}

TcpConn& TcpConn::operator=(TcpConn&& other) noexcept
{
    // Without this check, assigning a connection to itself would close its socket.
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

TcpConn::~TcpConn() { Close(); }

void TcpConn::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Forgetting the number makes a second Close harmless; the system may by then have given it to
    // another socket.
    m_fd = -1;
}

void TcpConn::Reset()
{
    if (m_fd >= 0) {
        const linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    Close();
}

TcpConn TcpConn::Connect(std::uint16_t port, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return TcpConn();
    // Set before connecting because the handshake settles the window scale from the buffer size.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return TcpConn();
    }
    return TcpConn(fd);
}

bool TcpConn::SendAll(std::string_view bytes, Deadline deadline)
{
    std::size_t done = 0;
    // Sends first and polls only when the system takes nothing, so the deadline counts only while
    // the peer holds things up. MSG_NOSIGNAL turns a send to a closed peer into an error return
    // instead of a SIGPIPE that would end the test program.
    while (done < bytes.size()) {
        const ssize_t n =
            ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (!WaitFor(m_fd, POLLOUT, deadline))
            return false;
    }
    return true;
}

std::string TcpConn::ReadSome(Deadline deadline, bool& closed)
{
    closed = false;
    if (!WaitFor(m_fd, POLLIN, deadline))
        return {};
    char buffer[65536];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // A reset counts as closed too. EAGAIN and EINTR fall through to an empty result with `closed`
    // false, which looks the same as a passed deadline, so callers that loop check the clock
    // themselves.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        closed = true;
        return {};
    }
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool TcpConn::ReadFrames(FrameParser& parser, std::size_t count, std::vector<WireFrame>& frames,
                         Deadline deadline)
{
    WireFrame frame;
    // `count` is the total in `frames`, including those already there: with 2 held and a count of
    // 3, one more is read. Held bytes are parsed before the clock is checked, so complete frames
    // are delivered even at the deadline. Bytes beyond the last frame stay in the parser, so later
    // reads on this connection need the same one.
    while (frames.size() < count) {
        if (parser.Next(frame)) {
            frames.push_back(std::move(frame));
            continue;
        }
        if (parser.BadMagic() || std::chrono::steady_clock::now() >= deadline)
            return false;
        bool closed = false;
        parser.Feed(ReadSome(deadline, closed));
        if (closed)
            return false;
    }
    return true;
}

bool TcpConn::ReadExactly(std::size_t n, std::string& out, Deadline deadline)
{
    out.clear();
    while (out.size() < n) {
        if (!WaitFor(m_fd, POLLIN, deadline))
            return false;
        // Never asks for more than is still missing, so later bytes stay in the socket for the
        // next read. The 1 MiB cap bounds each temporary buffer.
        std::string chunk(std::min<std::size_t>(n - out.size(), 1 << 20), '\0');
        const ssize_t got = ::recv(m_fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (got > 0)
            out.append(chunk.data(), static_cast<std::size_t>(got));
    }
    return true;
}

bool TcpConn::WaitClosed(std::string& rest, Deadline deadline)
{
    for (;;) {
        // ReadSome returns at the deadline without setting `closed`, so this check is what ends
        // the loop. It also stops a peer that keeps sending.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        bool closed = false;
        rest += ReadSome(deadline, closed);
        if (closed)
            return true;
    }
}

std::size_t TcpConn::Pending() const
{
    int n = 0;
    ::ioctl(m_fd, FIONREAD, &n);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool TcpConn::WaitReadable(Deadline deadline) const { return WaitFor(m_fd, POLLIN, deadline); }

void TcpConn::ShutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

bool SameBytes(const std::string& actual, const std::string& expected, std::string& why)
{
    if (actual == expected)
        return true;
    // Stops at the end of the shorter string: "abc" against "abcd" differs at offset 3.
    const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    why = "got " + std::to_string(actual.size()) + " bytes, expected " +
          std::to_string(expected.size()) + "; first difference at offset " +
          std::to_string(diff.first - actual.begin());
    return false;
}

TcpListener::TcpListener(int receiveBuffer)
{
    m_fd = BoundSocket(m_port);
    if (receiveBuffer > 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (::listen(m_fd, 16) != 0)
        throw std::runtime_error("listen");
}

TcpListener::~TcpListener() { ::close(m_fd); }

TcpConn TcpListener::Accept(Deadline deadline)
{
    if (!WaitFor(m_fd, POLLIN, deadline))
        return TcpConn();
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return TcpConn();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return TcpConn(fd);
}

// Keeping the descriptor open reserves the port, so no other program is given it while the object
// lives.
ClosedPort::ClosedPort() { m_fd = BoundSocket(m_port); }
ClosedPort::~ClosedPort() { ::close(m_fd); }

std::size_t LargestSendBuffer()
{
    // These values stand when the files cannot be opened. With a tcp_wmem maximum of 4194304 and a
    // wmem_max of 212992, the result is the larger of 4194304 and 425984.
    std::size_t autoMax = 4u << 20, setMax = 0;
    std::ifstream tcp("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, def = 0;
    tcp >> low >> def >> autoMax;
    std::ifstream("/proc/sys/net/core/wmem_max") >> setMax;
    // A buffer set by hand counts double, for the system's bookkeeping.
    return std::max(autoMax, 2 * setMax);
}

}  // namespace testing_support
