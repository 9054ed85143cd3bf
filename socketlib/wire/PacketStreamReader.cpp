#include <socketlib/wire/PacketStreamReader.h>

#include <socketlib/wire/PushScope.h>

#include <cstdlib>
#include <cstring>

namespace socketlib {

namespace {

// The allocator of a reader made without a receive buffer, for its constructor only.
void* NoBuffer(std::size_t) { return nullptr; }

}  // namespace

PacketStreamReader::PacketStreamReader(AllocZeroedFn pAlloc, ResizeFn pResize)
    : m_nRecvLen(0),
      m_bRestart(TRUE),
      m_pRecvBuf(static_cast<BYTE*>(pAlloc(kBufferSize))),
      m_pMsgBuf(nullptr),
      m_pMsgPos(nullptr),
      m_dwMsgLen(0),
      m_bMsgValid(TRUE),
      m_bFirstSeen(TRUE),
      m_bMsgDone(TRUE),
      m_pAlloc(pAlloc),
      m_collector(SplitCollector::Layout::kPacked, m_counters, pResize)
{
}

PacketStreamReader::PacketStreamReader(FirstBufferAtFirstRead) : PacketStreamReader(NoBuffer)
{
    m_pAlloc = AllocZeroed;
    m_bReleased = true;
}

PacketStreamReader::~PacketStreamReader()
{
    if (m_pReading != nullptr)
        *m_pReading = true;
    std::free(m_pRecvBuf);
}

void PacketStreamReader::ReleaseBuffers()
{
    m_collector.Reset();
    ShowCollector();
    std::free(m_pRecvBuf);
    m_pRecvBuf = nullptr;
    m_nRecvLen = 0;
    m_bRestart = TRUE;
    m_bFirstSeen = TRUE;
    m_bMsgDone = TRUE;
    m_bReleased = true;
}

bool PacketStreamReader::Push(int nRead, Sink& sink, BufferPool* pPool)
{
    detail::PushScope push(m_pReading);
    return push.End(TakeRead(nRead, sink), pPool, *this);
}

// A receive buffer that holds nothing (or only bytes due to be dropped) goes to pool; the
// next read takes one again.
void PacketStreamReader::GiveBackIdleBuffer(BufferPool& pool)
{
    if (m_pRecvBuf == nullptr || (m_nRecvLen != 0 && !m_bRestart))
        return;
    pool.Give(m_pRecvBuf, kBufferSize);
    m_pRecvBuf = nullptr;
    m_nRecvLen = 0;
    m_bRestart = TRUE;
    m_bReleased = true;
}

ReadWindow PacketStreamReader::Window(BufferPool* pPool)
{
    if (m_pRecvBuf == nullptr) {
        if (!m_bReleased)
            return ReadWindow{};
        m_pRecvBuf =
            static_cast<BYTE*>(pPool != nullptr ? pPool->Take(kBufferSize) : m_pAlloc(kBufferSize));
        if (m_pRecvBuf == nullptr)
            return ReadWindow{};
        m_bReleased = false;
    }
    if (m_bRestart)
        m_nRecvLen = 0;
    return ReadWindow{m_pRecvBuf + m_nRecvLen, PACK_MAX_SIZE};
}

bool PacketStreamReader::TakeRead(int nRead, Sink& sink)
{
    if (nRead <= 0)
        return true;  // SOCKET_ERROR or closed: nothing changes
    m_nRecvLen += nRead;
    return HandlePackets(sink);
}

bool PacketStreamReader::HandlePackets(Sink& sink)
{
    // Handle the packets in place, then move what is left to the front once.
    int nPos = 0;
    for (;;) {
        const int nLeft = m_nRecvLen - nPos;
        if (nLeft == 0) {
            m_bRestart = TRUE;
            break;
        }
        if (nLeft < PACK_HEAD_SIZE) {  // the header is not complete yet
            m_bRestart = FALSE;
            break;
        }
        BYTE* pPacket = m_pRecvBuf + nPos;
        const S_INFOPACK_ZN head = DecodeInfoPack(pPacket);
        if (BreaksPacketLimits(head)) {
            m_counters.Add(Stat::BadPacket);
            m_counters.Add(Stat::BytesDropped, static_cast<ULONGLONG>(nLeft));
            m_bRestart = TRUE;  // everything held goes at the next read
            return true;
        }
        const int nPacket = PACK_HEAD_SIZE + static_cast<int>(head.dwDataLen);
        if (nLeft < nPacket) {  // the rest of the packet comes with later reads
            m_bRestart = FALSE;
            break;
        }
        BYTE* pData = pPacket + PACK_HEAD_SIZE;
        if (head.bySplit == 0) {
            if (!m_collector.DropsSingle(head.dwDataLen) &&
                !Deliver(sink, head.dwDataLen, pData, head.wDataType))
                return false;  // the reader was destroyed by the handler
        } else if (!Reassemble(head, pData, sink)) {
            return false;
        }
        nPos += nPacket;
    }
    if (nPos > 0) {
        m_nRecvLen -= nPos;
        std::memmove(m_pRecvBuf, m_pRecvBuf + nPos, static_cast<std::size_t>(m_nRecvLen));
    }
    return true;
}

bool PacketStreamReader::Reassemble(const S_INFOPACK_ZN& head, const BYTE* pData, Sink& sink)
{
    if (head.wPackIndex == 1)
        m_bFirstSeen = TRUE;
    if (head.wPackIndex == 2) {
        m_bFirstSeen = FALSE;
        m_bMsgDone = FALSE;
    }
    const bool bComplete = m_collector.Take(head, pData);
    if (head.wPackIndex == head.wPackCount)
        m_bMsgDone = TRUE;
    ShowCollector();
    if (!bComplete)
        return true;
    // With the data type of its last packet, which is packet 1's.
    if (!Deliver(sink, m_dwMsgLen, m_pMsgBuf, head.wDataType))
        return false;
    m_collector.Delivered();
    ShowCollector();
    return true;
}

void PacketStreamReader::ShowCollector()
{
    const bool bCollecting = m_collector.Collecting();
    m_pMsgBuf = bCollecting ? m_collector.Data() : nullptr;
    m_dwMsgLen = bCollecting ? m_collector.Length() : 0;
    m_pMsgPos = bCollecting ? m_pMsgBuf + m_dwMsgLen : nullptr;
    m_bMsgValid = m_collector.PassingOver() ? FALSE : TRUE;
}

bool PacketStreamReader::Deliver(Sink& sink, DWORD dwDataLen, BYTE* pData, WORD wDataType)
{
    // Counted first: the handler may destroy the reader.
    m_counters.Add(Stat::MsgRecv);
    m_counters.Add(Stat::BytesRecv, dwDataLen);
    return sink.Deliver(dwDataLen, pData, wDataType);
}

}  // namespace socketlib
