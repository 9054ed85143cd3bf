#pragma once

/// @file
/// socketlib::PacketStreamReader, the reader of packet TCP streams.

#include <socketlib/wire/WireTypes.h>
#include <socketlib/wire/AllocZeroed.h>
#include <socketlib/wire/BufferPool.h>
#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/MessageSink.h>
#include <socketlib/wire/ReadWindow.h>
#include <socketlib/wire/SocketStats.h>
#include <socketlib/wire/SplitCollector.h>

namespace socketlib {

namespace detail {
class PushScope;
}  // namespace detail

/// Cuts the byte stream of a packet TCP connection into packets and puts split messages back
/// together: a single-packet message is handed to the sink in place in the receive buffer,
/// a split one from its reassembly buffer once its last packet has come. It owns the receive
/// buffer and the reassembly buffer, and belongs to the one thread that reads for the
/// connection (its socket's loop thread).
///
/// A packet at the front of the buffer whose header breaks the packet limits (index above
/// count, more than PACK_MAX_DATA data bytes, a split packet numbered 0) drops everything
/// held at the next read. A split message is collected only from its packets 1 to n in
/// order, each packet's data right behind the last one's, in a buffer that holds what has
/// arrived, up to the host's limit (SplitCollector); a message that breaks the order, passes
/// the limit or finds no memory is dropped, and reading goes on. Every message delivered,
/// packet refused and message dropped is counted in Counters().
///
/// A read given a pool (the TCP connection passes its thread's) gives the receive buffer back
/// to it when the read ends holding no bytes, and the next read takes one from it again, so
/// an idle connection holds no receive buffer (m_pRecvBuf is null between reads). Handlers
/// see m_pRecvBuf as always: the buffer goes only once the outermost read is done with it.
/// A split message's reassembly buffer is not affected.
class SOCKETLIB_API PacketStreamReader {
public:
    using Sink = MessageSink;  ///< Where complete messages go.

    static constexpr int kBufferSize = 96000;  ///< The receive buffer.

    /// pAlloc takes the receive buffer and pResize the reassembly buffer (tests pass failing
    /// ones).
    explicit PacketStreamReader(AllocZeroedFn pAlloc = AllocZeroed, ResizeFn pResize = Resize);
    /// No receive buffer until the first read (see FirstBufferAtFirstRead); the allocators are
    /// the defaults.
    explicit PacketStreamReader(FirstBufferAtFirstRead);
    ~PacketStreamReader();
    PacketStreamReader(const PacketStreamReader&) = delete;
    PacketStreamReader& operator=(const PacketStreamReader&) = delete;

    /// Where the next read lands: PACK_MAX_SIZE bytes behind the bytes held (less than one
    /// packet is held between reads, so a read always fits). A null pBuf: nothing is to be
    /// read (no receive buffer: allocation failed at construction, or none could be had
    /// again). A buffer given back with ReleaseBuffers or to pPool, or not yet taken
    /// (FirstBufferAtFirstRead), is taken first, from pPool when given; bytes due to be
    /// dropped go here.
    ReadWindow Window(BufferPool* pPool = nullptr);
    /// The result of the one read into the last Window (which had a buffer): the count, 0
    /// when the peer has closed, or SOCKET_ERROR (the last two change nothing). Every
    /// complete packet held is then handled in order. False when the sink returned false:
    /// the reader no longer exists. With pPool, a read that ends holding no bytes gives the
    /// receive buffer back to it.
    bool Push(int nRead, Sink& sink, BufferPool* pPool = nullptr);
    /// Frees the receive buffer and any reassembly buffer and drops everything held, for a
    /// connection that has ended: the reader holds no memory until its next read. Not from
    /// inside Push.
    void ReleaseBuffers();

    /// Largest message delivered (64 MiB unless set; PACK_MAX_MESSAGE takes every message): a
    /// longer one is dropped and counted in ullFrameTooLong. On the reader's thread.
    void SetMaxMessageLength(DWORD dwMaxLen) { m_collector.SetMaxMessageLength(dwMaxLen); }
    /// The limit that SetMaxMessageLength set.
    DWORD GetMaxMessageLength() const { return m_collector.GetMaxMessageLength(); }
    /// Bytes of the reassembly buffer, kept between messages.
    std::size_t AssemblyCapacity() const { return m_collector.Capacity(); }

    /// What was delivered and dropped (written by the reader's thread), and what the
    /// endpoint sent. Reading is safe from any thread.
    StatsCounters& Counters() { return m_counters; }
    /// The counts, to read.
    const StatsCounters& Counters() const { return m_counters; }

    /// Reader state, named as the packet connection has always exposed it.
    int m_nRecvLen;     ///< bytes held at the front of the receive buffer
    BOOL m_bRestart;    ///< set: the next read drops the bytes held and lands at the front
    BYTE* m_pRecvBuf;   ///< kBufferSize bytes
    BYTE* m_pMsgBuf;    ///< reassembly buffer of the split message collected, or null
    BYTE* m_pMsgPos;    ///< next write position in m_pMsgBuf; null exactly when it is
    DWORD m_dwMsgLen;   ///< bytes collected for the split message
    BOOL m_bMsgValid;   ///< cleared while the rest of a dropped message is passed over
    BOOL m_bFirstSeen;  ///< a packet 1 has come since the last packet 2
    BOOL m_bMsgDone;    ///< a split message has ended since the last packet 2

private:
    friend class detail::PushScope;
    /// Handles every complete packet held, as Push describes; false as Push.
    bool HandlePackets(Sink& sink);
    bool TakeRead(int nRead, Sink& sink);
    void GiveBackIdleBuffer(BufferPool& pool);
    /// False when the handler destroyed the reader.
    bool Reassemble(const S_INFOPACK_ZN& head, const BYTE* pData, Sink& sink);
    /// The collector's state in the members above.
    void ShowCollector();
    bool Deliver(Sink& sink, DWORD dwDataLen, BYTE* pData, WORD wDataType);

    AllocZeroedFn m_pAlloc;
    bool m_bReleased = false;    ///< the next read takes the receive buffer again
    bool* m_pReading = nullptr;  ///< set during a read: the destructor marks it
    StatsCounters m_counters;
    SplitCollector m_collector;
};

}  // namespace socketlib
