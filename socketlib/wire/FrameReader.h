#pragma once

/// @file
/// socketlib::FrameReader, the reader of the framed format.

#include <socketlib/wire/WireTypes.h>
#include <socketlib/wire/AllocZeroed.h>
#include <socketlib/wire/BufferPool.h>
#include <socketlib/wire/MessageSink.h>
#include <socketlib/wire/ReadWindow.h>
#include <socketlib/wire/SocketStats.h>

#include <cstddef>

namespace socketlib {

namespace detail {
class PushScope;
}  // namespace detail

/// Finds whole frames in the bytes that a framed endpoint reads and hands each message to a
/// sink. It owns its receive buffer and belongs to the one thread that reads for the endpoint
/// (the socket's loop thread for TCP, the receive thread for multicast).
///
/// Reads. The endpoint reads for the reader: Window says where the next read lands and how
/// much it may take, the endpoint makes one read there and pushes the count with Push, and
/// the reader hands every complete frame to a sink. Each notification makes one read. While no header is held, and for a frame that
/// fits the first buffer (8192 bytes, header included), the read asks for m_nRecvSize bytes
/// (4096), as it always has: before its header nothing is known of a frame. Once the header
/// of a longer frame has arrived, the read asks for the rest of that frame plus m_nRecvSize
/// bytes, so that the next frame's header usually comes with the same read (measured on
/// frames queued in memory: 1.25 reads and 1.67 us per 64 KiB frame, against 2 reads and
/// 1.85 us when asking for the rest alone; 1.5 reads and 34 us against 2 and 38 us per MiB).
/// It never asks for more than the room the buffer has after the growth step below, and a
/// grown buffer is used whole at once.
///
/// Growth. The buffer grows only for a frame whose header has arrived and is within the
/// host's limit (SetMaxFrameLength, 64 MiB by default), once the room left is less than one
/// read, and only as far as the bytes that have actually arrived allow: to at most twice the
/// bytes held, or the bytes held plus one read, and never past that frame plus one read. A
/// header's claim alone therefore costs nothing, however large. The first long frame on a
/// connection takes about log2(frame / 4096) reads while it grows the buffer; growing by four
/// times the bytes held instead measured no faster, since a kept buffer grows only once. The
/// buffer is resized (realloc), so a large one is remapped rather than copied, and a grown
/// buffer's peak is its own size, not the old and the new block together.
///
/// Keeping. A grown buffer stays for the next long frame, so a stream of long frames grows
/// (and faults in) its buffer once, not at every frame: giving it back after each frame
/// took 3 to 4 times the receiving thread's time from 256 KiB up (0.8 ms against 0.2 ms per
/// MiB frame). A buffer larger than SetMaxKeptBuffer (16 MiB by default) goes back to the
/// first size once the frame that grew it has been delivered, so a listener's clients keep
/// at most that much each between frames.
///
/// Idle buffers. A read given a pool (the TCP connections pass their thread's) gives the
/// buffer back to it when the read ends holding no bytes, and the next read takes one from it
/// again, so an idle connection holds no buffer (m_pRecvBuf is null between reads) and a
/// thread's connections share a few. Only a buffer of the first size goes back: a grown one
/// follows the keeping rule. Handlers see m_pRecvBuf as always: the buffer goes only once
/// the outermost read has delivered everything.
///
/// Every message delivered and every byte thrown away is counted in Counters(), which the
/// endpoint also counts its sends in.
class SOCKETLIB_API FrameReader {
public:
    using Sink = MessageSink;  ///< Where complete messages go.

    static constexpr int kInitialBufferSize = 8192;  ///< The first buffer, header included.
    static constexpr int kReadSize = 4096;  ///< What a read asks for while no long frame is held.
    /// SetMaxFrameLength's default: 64 MiB.
    static constexpr DWORD kDefaultMaxFrameLength = 64u * 1024 * 1024;
    /// SetMaxKeptBuffer's default: 16 MiB.
    static constexpr DWORD kDefaultMaxKeptBuffer = 16u * 1024 * 1024;

    /// pAlloc takes the receive buffer, zero-filled, and pResize grows and shrinks it (tests
    /// pass failing ones). A datagram endpoint asks for reads of a whole datagram and a buffer
    /// that holds one behind a held header: nReadSize and nInitialSize.
    explicit FrameReader(AllocZeroedFn pAlloc = AllocZeroed, int nInitialSize = kInitialBufferSize,
                         int nReadSize = kReadSize, ResizeFn pResize = Resize);
    /// No buffer until the first read (see FirstBufferAtFirstRead); the other arguments are
    /// the defaults.
    explicit FrameReader(FirstBufferAtFirstRead);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    /// Where the next read lands, and the most it may take (which may be 0). A null pBuf:
    /// nothing is to be read (no buffer: allocation failed at construction, or none could be
    /// had again). A buffer given back with ReleaseBuffer or to pPool, or not yet taken
    /// (FirstBufferAtFirstRead), is taken first, from pPool when given; bytes due to be
    /// dropped go here, and the buffer grows here.
    ReadWindow Window(BufferPool* pPool = nullptr);
    /// The result of the one read into the last Window (which had a buffer): the count, 0
    /// when the peer has closed, or SOCKET_ERROR. Every complete frame held is then
    /// delivered in order. False when the sink returned false: the reader no longer exists.
    /// With pPool, a read that ends holding no bytes gives the buffer back to it (see the
    /// class comment).
    bool Push(int nRead, Sink& sink, BufferPool* pPool = nullptr);
    /// Frees the buffer, whatever it has grown to, and drops the bytes held, for a connection
    /// that has ended: the reader holds no memory until its next read. Not from inside
    /// Push.
    void ReleaseBuffer();

    /// Largest message (header excluded) the reader collects; longer frames are dropped.
    void SetMaxFrameLength(DWORD dwMaxLen) { m_dwMaxFrameLen = dwMaxLen; }
    /// The limit that SetMaxFrameLength set.
    DWORD GetMaxFrameLength() const { return m_dwMaxFrameLen; }
    /// Largest buffer kept between frames; a larger one goes back to the first size once
    /// its frame has been delivered. 0 keeps only the first buffer.
    void SetMaxKeptBuffer(DWORD dwBytes) { m_dwMaxKept = dwBytes; }
    /// The size that SetMaxKeptBuffer set.
    DWORD GetMaxKeptBuffer() const { return m_dwMaxKept; }
    /// Current size of the receive buffer.
    std::size_t BufferCapacity() const { return m_nCapacity; }
    /// Size of the first buffer.
    std::size_t InitialCapacity() const { return m_nInitialSize; }
    /// What was delivered and dropped (written by the reader's thread), and what the
    /// endpoint sent. Reading is safe from any thread.
    StatsCounters& Counters() { return m_counters; }
    /// The counts, to read.
    const StatsCounters& Counters() const { return m_counters; }

    /// Reader state, named as the framed endpoints have always exposed it.
    BYTE* m_pRecvBuf;  ///< held bytes always begin at the front
    BOOL m_bRestart;   ///< set: the next read drops the bytes held
    int m_nRecvSize;   ///< bytes each read asks for while no long frame is in progress
    int m_nRecvLen;    ///< bytes held

private:
    friend class detail::PushScope;
    /// Delivers every complete frame held, in order, and drops a stream whose next header is
    /// bad. False when the sink returned false: the reader may be gone.
    bool DeliverFrames(Sink& sink);
    bool TakeRead(int nRead, Sink& sink);
    void GiveBackIdleBuffer(BufferPool& pool);
    bool FrameTooLong(DWORD dwDataLen) const;
    int PrepareRead();
    bool Reallocate(std::size_t nNewCapacity);
    void ReleaseGrownBuffer();
    void Drop(Stat why, std::size_t nBytes);

    AllocZeroedFn m_pAlloc;  ///< the first buffer, and again after ReleaseBuffer
    ResizeFn m_pResize;
    std::size_t m_nInitialSize;
    std::size_t m_nCapacity;
    bool m_bReleased = false;    ///< the next read takes the first buffer again
    bool* m_pReading = nullptr;  ///< set during a read: the destructor marks it
    DWORD m_dwMaxFrameLen = kDefaultMaxFrameLength;
    DWORD m_dwMaxKept = kDefaultMaxKeptBuffer;
    StatsCounters m_counters;
};

}  // namespace socketlib
