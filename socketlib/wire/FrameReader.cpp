#include <socketlib/wire/FrameReader.h>

#include <socketlib/wire/ByteOrder.h>
#include <socketlib/wire/DataHead.h>
#include <socketlib/wire/PushScope.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace socketlib {

namespace {

// The counts of the reader state are int, so no buffer grows past what they can hold.
constexpr std::size_t kMaxCapacity = INT_MAX;

// The allocator of a reader made without a buffer, for its constructor only.
void* NoBuffer(std::size_t) { return nullptr; }

}  // namespace

FrameReader::FrameReader(AllocZeroedFn pAlloc, int nInitialSize, int nReadSize, ResizeFn pResize)
    : m_pRecvBuf(static_cast<BYTE*>(pAlloc(static_cast<std::size_t>(nInitialSize)))),
      m_bRestart(TRUE),
      m_nRecvSize(nReadSize),
      m_nRecvLen(0),
      m_pAlloc(pAlloc),
      m_pResize(pResize),
      m_nInitialSize(static_cast<std::size_t>(nInitialSize)),
      m_nCapacity(m_pRecvBuf != nullptr ? m_nInitialSize : 0)
{
}

FrameReader::FrameReader(FirstBufferAtFirstRead) : FrameReader(NoBuffer)
{
    m_pAlloc = AllocZeroed;
    m_bReleased = true;
}

FrameReader::~FrameReader()
{
    if (m_pReading != nullptr)
        *m_pReading = true;
    std::free(m_pRecvBuf);
}

void FrameReader::ReleaseBuffer()
{
    std::free(m_pRecvBuf);
    m_pRecvBuf = nullptr;
    m_nCapacity = 0;
    m_nRecvLen = 0;
    m_bRestart = TRUE;
    m_bReleased = true;
}

bool FrameReader::FrameTooLong(DWORD dwDataLen) const
{
    return dwDataLen > m_dwMaxFrameLen || DATAHEAD_SIZE + std::uint64_t{dwDataLen} > kMaxCapacity;
}

// Makes the buffer nNewCapacity bytes long, the bytes held kept. A resize rather than a new
// block and a copy: a large block is remapped, so growing neither copies what is held nor
// holds two blocks at once. False, and nothing changed, when no memory could be had.
bool FrameReader::Reallocate(std::size_t nNewCapacity)
{
    BYTE* pNew = static_cast<BYTE*>(m_pResize(m_pRecvBuf, nNewCapacity));
    if (pNew == nullptr)
        return false;
    m_pRecvBuf = pNew;
    m_nCapacity = nNewCapacity;
    return true;
}

// The size of the next read, after growing the buffer as far as the rule allows (see the
// class comment); -1 when the bytes held must be dropped: their frame is over the limit, or
// no larger buffer could be had.
int FrameReader::PrepareRead()
{
    const std::size_t nHeld = static_cast<std::size_t>(m_nRecvLen);
    const std::size_t nRead = static_cast<std::size_t>(std::max(m_nRecvSize, 0));
    std::size_t nWant = nRead;
    if (nHeld >= DATAHEAD_SIZE) {
        const DWORD dwDataLen = LoadLE32(m_pRecvBuf + 4);
        const std::size_t nFrame = DATAHEAD_SIZE + static_cast<std::size_t>(dwDataLen);
        // A long frame is read at its own pace: its rest and one read behind it.
        if (nFrame > m_nInitialSize && nFrame > nHeld)
            nWant = std::max(nRead, nFrame - nHeld + nRead);
        // Growth waits until the room left is less than one read: a drip of small reads
        // then grows the buffer by doubling, not at every read.
        if (nHeld + nRead > m_nCapacity) {
            if (FrameTooLong(dwDataLen))
                return -1;
            const std::size_t nGrown =
                std::min({std::max(nHeld + nRead, 2 * nHeld), nFrame + nRead, kMaxCapacity});
            if (nGrown > m_nCapacity && !Reallocate(nGrown))
                return -1;
        }
    }
    return static_cast<int>(std::min(nWant, m_nCapacity - nHeld));
}

// A buffer grown past the host's limit goes back to the first size, once what is held fits
// there (the long frame it grew for has been delivered or dropped). If no first-size buffer
// can be had, the grown one stays.
void FrameReader::ReleaseGrownBuffer()
{
    if (m_nCapacity > m_dwMaxKept && m_nCapacity > m_nInitialSize &&
        static_cast<std::size_t>(m_nRecvLen) <= m_nInitialSize)
        Reallocate(m_nInitialSize);
}

void FrameReader::Drop(Stat why, std::size_t nBytes)
{
    m_counters.Add(why);
    m_counters.Add(Stat::BytesDropped, nBytes);
}

bool FrameReader::Push(int nRead, Sink& sink, BufferPool* pPool)
{
    detail::PushScope push(m_pReading);
    return push.End(TakeRead(nRead, sink), pPool, *this);
}

// A buffer of the first size that holds nothing (or only bytes due to be dropped) goes to
// pool; the next read takes one again.
void FrameReader::GiveBackIdleBuffer(BufferPool& pool)
{
    if (m_pRecvBuf == nullptr || m_nCapacity != m_nInitialSize || (m_nRecvLen != 0 && !m_bRestart))
        return;
    pool.Give(m_pRecvBuf, m_nCapacity);
    m_pRecvBuf = nullptr;
    m_nCapacity = 0;
    m_nRecvLen = 0;
    m_bReleased = true;
}

ReadWindow FrameReader::Window(BufferPool* pPool)
{
    if (m_pRecvBuf == nullptr) {
        if (!m_bReleased)
            return ReadWindow{};
        m_pRecvBuf = static_cast<BYTE*>(pPool != nullptr ? pPool->Take(m_nInitialSize)
                                                         : m_pAlloc(m_nInitialSize));
        if (m_pRecvBuf == nullptr)
            return ReadWindow{};
        m_nCapacity = m_nInitialSize;
        m_bReleased = false;
    }
    if (m_bRestart) {
        m_nRecvLen = 0;
        m_bRestart = FALSE;
        ReleaseGrownBuffer();
    }
    int nAsk = PrepareRead();
    if (nAsk < 0) {
        // A frame that cannot be held is dropped; the read then lands at the front.
        const bool bTooLong = FrameTooLong(LoadLE32(m_pRecvBuf + 4));
        Drop(bTooLong ? Stat::FrameTooLong : Stat::Restarts, static_cast<std::size_t>(m_nRecvLen));
        m_nRecvLen = 0;
        ReleaseGrownBuffer();
        nAsk = static_cast<int>(
            std::min(static_cast<std::size_t>(std::max(m_nRecvSize, 0)), m_nCapacity));
    }
    return ReadWindow{m_pRecvBuf + m_nRecvLen, nAsk};
}

bool FrameReader::TakeRead(int nRead, Sink& sink)
{
    if (nRead < 0) {
        // SOCKET_ERROR: what is held goes at the next read, and is counted lost now, since
        // a connection that failed may never read again.
        if (m_nRecvLen > 0)
            Drop(Stat::Restarts, static_cast<std::size_t>(m_nRecvLen));
        m_bRestart = TRUE;
        return true;
    }
    m_nRecvLen += nRead;
    return DeliverFrames(sink);
}

bool FrameReader::DeliverFrames(Sink& sink)
{
    // Deliver every complete frame in place, then move what is left to the front once.
    const std::size_t nHeld = static_cast<std::size_t>(m_nRecvLen);
    std::size_t nPos = 0;
    while (nHeld - nPos >= DATAHEAD_SIZE) {
        const S_DATAHEAD head = DecodeDataHead(m_pRecvBuf + nPos);
        // The magic number is the only check of the stream; a frame over the limit is
        // refused as soon as its header is complete, before anything grows for it.
        if (head.wMagic != DATAHEAD_MAGIC || FrameTooLong(head.dwDataLen)) {
            Drop(head.wMagic != DATAHEAD_MAGIC ? Stat::Restarts : Stat::FrameTooLong, nHeld - nPos);
            m_nRecvLen = 0;
            m_bRestart = TRUE;
            return true;
        }
        const std::size_t nFrame = DATAHEAD_SIZE + static_cast<std::size_t>(head.dwDataLen);
        if (nHeld - nPos < nFrame)
            break;  // the rest comes with later reads
        // Counted first: the handler may destroy the reader.
        m_counters.Add(Stat::MsgRecv);
        m_counters.Add(Stat::BytesRecv, head.dwDataLen);
        if (!sink.Deliver(head.dwDataLen, m_pRecvBuf + nPos + DATAHEAD_SIZE, head.wDataType))
            return false;  // the reader was destroyed by the handler
        nPos += nFrame;
    }
    if (nPos > 0) {
        m_nRecvLen = static_cast<int>(nHeld - nPos);
        std::memmove(m_pRecvBuf, m_pRecvBuf + nPos, nHeld - nPos);
        ReleaseGrownBuffer();
    }
    return true;
}

}  // namespace socketlib
