#pragma once

// A TCP peer for sockcat written from the wire format alone, on plain POSIX sockets: it
// shares no code with the library. A frame is an 8-byte little-endian header (magic 802,
// that is the bytes 22 03; the data type; the length) followed by the message.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

using Deadline = std::chrono::steady_clock::time_point;

std::string Hex(std::string_view bytes);
// "TYPE HEX\n", as sockcat writes and reads a message.
std::string MessageLine(std::uint16_t type, std::string_view bytes);

std::string EncodeFrame(std::uint16_t type, std::string_view payload);

struct WireFrame {
    std::uint16_t type = 0;
    std::string bytes;
    bool operator==(const WireFrame& other) const
    {
        return type == other.type && bytes == other.bytes;
    }
};

// The lines of these messages, one after the other.
std::string Lines(const std::vector<WireFrame>& messages);

// Cuts a received byte stream into frames.
class FrameParser {
public:
    void Feed(std::string_view bytes) { m_held.append(bytes); }
    // The next complete frame; false when none is complete yet. A header without the magic
    // number makes BadMagic() true and nothing more is parsed.
    bool Next(WireFrame& frame);
    bool BadMagic() const { return m_badMagic; }

private:
    std::string m_held;
    bool m_badMagic = false;
};

// Packets: a 16-byte little-endian header (pack type, split flag, data type, packet count,
// packet index, data length, sender's IPv4 address in network order) and at most 2984 data
// bytes. A message of fewer than 2984 bytes is one packet with split flag 0; a longer one is
// cut into packets of 2984 bytes and a short last one, all with split flag 1.
constexpr std::size_t kPacketData = 2984;

struct WirePacket {
    std::uint8_t packType = 0;
    std::uint8_t split = 0;
    std::uint16_t type = 0;
    std::uint16_t count = 0;
    std::uint16_t index = 0;
    std::uint32_t senderIp = 0;  // network order
    std::string data;
};

std::string EncodePacket(const WirePacket& packet);
// The packets of one message, as a sender with this pack type and address cuts it.
std::vector<WirePacket> Packetise(std::uint8_t packType, std::uint16_t type,
                                  std::string_view message, std::uint32_t senderIp);
std::string EncodePackets(const std::vector<WirePacket>& packets);

// Cuts a received byte stream into packets.
class PacketParser {
public:
    void Feed(std::string_view bytes) { m_held.append(bytes); }
    bool Next(WirePacket& packet);

private:
    std::string m_held;
};

// This machine's address as the library takes it: the first IPv4 address that the resolver
// gives for the host's name, in network order; 0 when there is none.
std::uint32_t LocalIPv4();

// A connected TCP socket. Every blocking operation has a deadline.
class TcpConn {
public:
    TcpConn() = default;
    explicit TcpConn(int fd) : m_fd(fd) {}
    TcpConn(TcpConn&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    TcpConn& operator=(TcpConn&& other) noexcept;
    ~TcpConn();

    // Connects to 127.0.0.1:port; receiveBuffer > 0 sets SO_RCVBUF first (which also keeps
    // the system from growing it).
    static TcpConn Connect(std::uint16_t port, int receiveBuffer = 0);

    bool Valid() const { return m_fd >= 0; }
    // Sends every byte in one call where the system takes it whole (TCP_NODELAY is set, so
    // each call leaves as soon as it is made).
    bool SendAll(std::string_view bytes, Deadline deadline);
    // Reads what is there, waiting until something is or the deadline passes. Empty at the
    // deadline; `closed` is set when the peer has closed.
    std::string ReadSome(Deadline deadline, bool& closed);
    // Reads until `parser` yields `count` frames; false at the deadline or on close.
    bool ReadFrames(FrameParser& parser, std::size_t count, std::vector<WireFrame>& frames,
                    Deadline deadline);
    // Reads exactly n bytes; false at the deadline or on close.
    bool ReadExactly(std::size_t n, std::string& out, Deadline deadline);
    // Waits until the peer closes, reading (and keeping) whatever comes first.
    bool WaitClosed(std::string& rest, Deadline deadline);
    // Bytes waiting to be read, without reading them.
    std::size_t Pending() const;
    // Waits until bytes are waiting (or the peer has closed); false at the deadline.
    bool WaitReadable(Deadline deadline) const;
    // Tells the peer that nothing more will come (it reads the end of the stream).
    void ShutdownWrite();
    void Close();
    // Closes with a reset (SO_LINGER on, time 0): the peer's next send fails.
    void Reset();

private:
    int m_fd = -1;
};

// A listening socket on 127.0.0.1 and a port the system chose. receiveBuffer > 0 sets
// SO_RCVBUF, which the connections it accepts inherit.
class TcpListener {
public:
    explicit TcpListener(int receiveBuffer = 0);
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    std::uint16_t Port() const { return m_port; }
    TcpConn Accept(Deadline deadline);

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A port on 127.0.0.1 that is bound but not listening, so connects to it are refused.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    std::uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// Equal byte strings, or where they first differ (a failure message that stays short for
// messages of many MiB).
bool SameBytes(const std::string& actual, const std::string& expected, std::string& why);

// The system's largest TCP send buffer: sockcat can hand this much to the system before a
// send blocks on a peer that reads nothing.
std::size_t LargestSendBuffer();

}  // namespace testing_support
