#pragma once

#include <socketlib/platform/Types.h>
#include <socketlib/wire/AllocZeroed.h>
#include <socketlib/wire/ByteSource.h>
#include <socketlib/wire/MessageSink.h>
#include <socketlib/wire/SocketStats.h>

#include <cstddef>

namespace socketlib {

// Finds whole frames in the bytes that a framed endpoint reads and hands each message to a
// sink. It owns its receive buffer and belongs to the one thread that reads for the endpoint
// (the socket's loop thread for TCP, the receive thread for multicast).
//
// The buffer starts at 8192 bytes; a frame that does not fit grows it, with the bytes that
// have actually arrived and never by a header's claim alone, up to the host's limit
// (SetMaxFrameLength, 64 MiB by default). A frame over the limit is dropped and reading
// restarts, as after a bad magic number. Every message delivered and every byte thrown away
// is counted in Counters(), which the endpoint also counts its sends in.
class SOCKETLIB_API FrameReader {
public:
    // Where a read lands and where complete messages go.
    using Source = ByteSource;
    using Sink = MessageSink;

    static constexpr int kInitialBufferSize = 8192;
    static constexpr int kReadSize = 4096;
    static constexpr DWORD kDefaultMaxFrameLength = 64u * 1024 * 1024;

    // pAlloc takes the receive buffer and every larger one (tests pass a failing one). A
    // datagram endpoint asks for reads of a whole datagram and a buffer that holds one
    // behind a held header: nReadSize and nInitialSize.
    explicit FrameReader(AllocZeroedFn pAlloc = AllocZeroed, int nInitialSize = kInitialBufferSize,
                         int nReadSize = kReadSize);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // One read notification: one read, then every complete frame held is delivered in
    // order. With no buffer (allocation failed at construction) nothing is read.
    void ReadOnce(Source& source, Sink& sink);

    // Largest message (header excluded) the reader collects; longer frames are dropped.
    void SetMaxFrameLength(DWORD dwMaxLen) { m_dwMaxFrameLen = dwMaxLen; }
    DWORD GetMaxFrameLength() const { return m_dwMaxFrameLen; }
    // Current size of the receive buffer.
    std::size_t BufferCapacity() const { return m_nCapacity; }
    // What was delivered and dropped (written by the reader's thread), and what the
    // endpoint sent. Reading is safe from any thread.
    StatsCounters& Counters() { return m_counters; }
    const StatsCounters& Counters() const { return m_counters; }

    // Reader state, named as the framed endpoints have always exposed it.
    BYTE* m_pRecvBuf;  // held bytes always begin at the front
    BOOL m_bRestart;   // set: the next read drops the bytes held
    int m_nRecvSize;   // bytes each read asks for
    int m_nRecvLen;    // bytes held

private:
    bool FrameTooLong(DWORD dwDataLen) const;
    bool MakeRoomForRead();
    void Drop(Stat why, std::size_t nBytes);

    AllocZeroedFn m_pAlloc;
    std::size_t m_nCapacity;
    DWORD m_dwMaxFrameLen = kDefaultMaxFrameLength;
    StatsCounters m_counters;
};

}  // namespace socketlib
