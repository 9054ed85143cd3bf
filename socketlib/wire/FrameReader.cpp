#include <socketlib/wire/FrameReader.h>

#include <socketlib/wire/ByteOrder.h>
#include <socketlib/wire/DataHead.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace socketlib {

namespace {

// The counts of the reader state are int, so no buffer grows past what they can hold.
constexpr std::size_t kMaxCapacity = INT_MAX;

}  // namespace

FrameReader::FrameReader(AllocZeroedFn pAlloc, int nInitialSize, int nReadSize)
    : m_pRecvBuf(static_cast<BYTE*>(pAlloc(static_cast<std::size_t>(nInitialSize)))),
      m_bRestart(TRUE),
      m_nRecvSize(nReadSize),
      m_nRecvLen(0),
      m_pAlloc(pAlloc),
      m_nCapacity(m_pRecvBuf != nullptr ? static_cast<std::size_t>(nInitialSize) : 0) {}

FrameReader::~FrameReader() { std::free(m_pRecvBuf); }

bool FrameReader::FrameTooLong(DWORD dwDataLen) const {
    return dwDataLen > m_dwMaxFrameLen ||
           DATAHEAD_SIZE + std::uint64_t{dwDataLen} > kMaxCapacity;
}

// Makes room for a read of m_nRecvSize bytes behind the bytes held. Only a frame whose
// header has arrived, and is within the limit, grows the buffer; the new size follows the
// bytes held (doubling them), capped by what the frame still needs plus one read, so a
// claim alone never makes the buffer large. False when the bytes held must be dropped: the
// frame is over the limit, or no larger buffer could be had.
bool FrameReader::MakeRoomForRead() {
    const std::size_t nHeld = static_cast<std::size_t>(m_nRecvLen);
    const std::size_t nRead = static_cast<std::size_t>(std::max(m_nRecvSize, 0));
    const std::size_t nWant = nHeld + nRead;
    if (nWant <= m_nCapacity || nHeld < DATAHEAD_SIZE) return true;

    const DWORD dwDataLen = LoadLE32(m_pRecvBuf + 4);
    if (FrameTooLong(dwDataLen)) return false;
    const std::size_t nFrame = DATAHEAD_SIZE + static_cast<std::size_t>(dwDataLen);
    const std::size_t nNewCapacity =
        std::min({std::max(nWant, 2 * nHeld), nFrame + nRead, kMaxCapacity});
    if (nNewCapacity <= m_nCapacity) return true;

    BYTE* pNew = static_cast<BYTE*>(m_pAlloc(nNewCapacity));
    if (pNew == nullptr) return false;
    std::memcpy(pNew, m_pRecvBuf, nHeld);
    std::free(m_pRecvBuf);
    m_pRecvBuf = pNew;
    m_nCapacity = nNewCapacity;
    return true;
}

void FrameReader::Drop(Stat why, std::size_t nBytes) {
    m_counters.Add(why);
    m_counters.Add(Stat::BytesDropped, nBytes);
}

void FrameReader::ReadOnce(Source& source, Sink& sink) {
    if (m_pRecvBuf == nullptr) return;
    if (m_bRestart) {
        m_nRecvLen = 0;
        m_bRestart = FALSE;
    }
    // A frame that cannot be held is dropped; the read then lands at the front.
    if (!MakeRoomForRead()) {
        const bool bTooLong = FrameTooLong(LoadLE32(m_pRecvBuf + 4));
        Drop(bTooLong ? Stat::FrameTooLong : Stat::Restarts, static_cast<std::size_t>(m_nRecvLen));
        m_nRecvLen = 0;
    }

    // Never more than the room left, even if m_nRecvSize was raised past the buffer.
    const std::size_t nRoom = m_nCapacity - static_cast<std::size_t>(m_nRecvLen);
    const int nAsk = static_cast<int>(
        std::min(static_cast<std::size_t>(std::max(m_nRecvSize, 0)), nRoom));
    const int nRead = source.Read(m_pRecvBuf + m_nRecvLen, nAsk);
    if (nRead < 0) {
        // SOCKET_ERROR: what is held goes at the next read, and is counted lost now, since
        // a connection that failed may never read again.
        if (m_nRecvLen > 0) Drop(Stat::Restarts, static_cast<std::size_t>(m_nRecvLen));
        m_bRestart = TRUE;
        return;
    }
    m_nRecvLen += nRead;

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
            return;
        }
        const std::size_t nFrame = DATAHEAD_SIZE + static_cast<std::size_t>(head.dwDataLen);
        if (nHeld - nPos < nFrame) break;  // the rest comes with later reads
        // Counted first: the handler may destroy the reader.
        m_counters.Add(Stat::MsgRecv);
        m_counters.Add(Stat::BytesRecv, head.dwDataLen);
        if (!sink.Deliver(head.dwDataLen, m_pRecvBuf + nPos + DATAHEAD_SIZE, head.wDataType))
            return;  // the reader was destroyed by the handler
        nPos += nFrame;
    }
    if (nPos > 0) {
        m_nRecvLen = static_cast<int>(nHeld - nPos);
        std::memmove(m_pRecvBuf, m_pRecvBuf + nPos, nHeld - nPos);
    }
}

}  // namespace socketlib
