#include <socketlib/wire/PacketStreamReader.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace socketlib {

namespace {

// The limits every packet must keep; a split packet numbered 0 has no place in a message.
bool BreaksPacketLimits(const S_INFOPACK_ZN& head)
{
    return head.wPackIndex > head.wPackCount || head.dwDataLen > DWORD{PACK_MAX_DATA} ||
           (head.bySplit != 0 && head.wPackIndex == 0);
}

}  // namespace

PacketStreamReader::PacketStreamReader(AllocZeroedFn pAlloc)
    : m_nRecvLen(0),
      m_bRestart(TRUE),
      m_pRecvBuf(static_cast<BYTE*>(pAlloc(kBufferSize))),
      m_pMsgBuf(nullptr),
      m_pMsgPos(nullptr),
      m_dwMsgLen(0),
      m_bMsgValid(TRUE),
      m_bFirstSeen(TRUE),
      m_bMsgDone(TRUE),
      m_pAlloc(pAlloc)
{
}

PacketStreamReader::~PacketStreamReader()
{
    std::free(m_pMsgBuf);
    std::free(m_pRecvBuf);
}

void PacketStreamReader::ReleaseBuffers()
{
    ReleaseMessage();
    std::free(m_pRecvBuf);
    m_pRecvBuf = nullptr;
    m_nRecvLen = 0;
    m_bRestart = TRUE;
    m_bMsgValid = TRUE;
    m_bFirstSeen = TRUE;
    m_bMsgDone = TRUE;
    m_bReleased = true;
}

void PacketStreamReader::ReadOnce(Source& source, Sink& sink)
{
    if (m_pRecvBuf == nullptr) {
        if (!m_bReleased)
            return;
        m_pRecvBuf = static_cast<BYTE*>(m_pAlloc(kBufferSize));
        if (m_pRecvBuf == nullptr)
            return;
        m_bReleased = false;
    }
    const BOOL bRestartAtStart = m_bRestart;
    if (m_bRestart)
        m_nRecvLen = 0;

    // Less than two packets are held before a read, so a read always fits; only packets
    // kept back by failed reassembly allocations can fill the buffer, and then the ones held
    // are tried again without reading.
    const int nRoom = kBufferSize - m_nRecvLen;
    if (nRoom > 0) {
        const int nRead = source.Read(m_pRecvBuf + m_nRecvLen, std::min(PACK_MAX_SIZE, nRoom));
        if (nRead <= 0)
            return;  // SOCKET_ERROR or closed: nothing changes
        m_nRecvLen += nRead;
    }
    HandlePackets(sink, bRestartAtStart);
}

void PacketStreamReader::HandlePackets(Sink& sink, BOOL bRestartAtStart)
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
            return;
        }
        const int nPacket = PACK_HEAD_SIZE + static_cast<int>(head.dwDataLen);
        if (nLeft < nPacket) {  // the rest of the packet comes with later reads
            m_bRestart = FALSE;
            break;
        }
        if (head.bySplit == 0) {
            if (!Deliver(sink, head.dwDataLen, pPacket + PACK_HEAD_SIZE, head.wDataType))
                return;  // the reader was destroyed by the handler
        } else {
            const Outcome outcome = Reassemble(head, pPacket + PACK_HEAD_SIZE, sink);
            if (outcome == Outcome::kGone)
                return;
            if (outcome == Outcome::kNoMemory) {
                m_bRestart = bRestartAtStart;  // this packet is tried again, or dropped
                if (bRestartAtStart)
                    m_counters.Add(Stat::SplitDropped);
                break;
            }
        }
        nPos += nPacket;
    }
    if (nPos > 0) {
        m_nRecvLen -= nPos;
        std::memmove(m_pRecvBuf, m_pRecvBuf + nPos, static_cast<std::size_t>(m_nRecvLen));
    }
}

PacketStreamReader::Outcome PacketStreamReader::Reassemble(const S_INFOPACK_ZN& head,
                                                           const BYTE* pData, Sink& sink)
{
    const WORD wIndex = head.wPackIndex;
    if (wIndex == 1) {
        // Packet 1 always opens a new message; an unfinished one is dropped.
        if (m_pMsgBuf != nullptr)
            DropMessage();
        if (!OpenMessage(head.wPackCount))
            return Outcome::kNoMemory;
        m_bMsgValid = TRUE;
        m_bFirstSeen = TRUE;
    }
    if (wIndex == 2) {
        // Neither a packet 1 nor the end of a message since the last packet 2: the message
        // held never ended.
        if (!m_bFirstSeen && !m_bMsgDone && m_pMsgBuf != nullptr)
            DropMessage();
        m_bFirstSeen = FALSE;
        m_bMsgDone = FALSE;
    }
    if (wIndex >= 2 && m_pMsgBuf == nullptr) {
        // Its packet 1 was lost: collected, never delivered.
        m_bMsgValid = FALSE;
        if (!OpenMessage(head.wPackCount))
            return Outcome::kNoMemory;
    }
    if (head.dwDataLen > m_dwMsgSize - m_dwMsgLen) {
        // More than the count announced when the buffer was opened.
        DropMessage();
        return Outcome::kHandled;
    }
    std::memcpy(m_pMsgPos, pData, head.dwDataLen);
    m_pMsgPos += head.dwDataLen;
    m_dwMsgLen += head.dwDataLen;
    if (wIndex == head.wPackCount) {
        if (!m_bMsgValid)
            m_counters.Add(Stat::SplitDropped);  // its packet 1 never came
        else if (!Deliver(sink, m_dwMsgLen, m_pMsgBuf, head.wDataType))
            return Outcome::kGone;
        ReleaseMessage();
        m_bMsgDone = TRUE;
    }
    return Outcome::kHandled;
}

bool PacketStreamReader::OpenMessage(WORD wPackCount)
{
    const DWORD dwSize = DWORD{wPackCount} * PACK_MAX_DATA;
    m_pMsgBuf = static_cast<BYTE*>(m_pAlloc(dwSize));
    if (m_pMsgBuf == nullptr)
        return false;
    m_pMsgPos = m_pMsgBuf;
    m_dwMsgSize = dwSize;
    return true;
}

bool PacketStreamReader::Deliver(Sink& sink, DWORD dwDataLen, BYTE* pData, WORD wDataType)
{
    // Counted first: the handler may destroy the reader.
    m_counters.Add(Stat::MsgRecv);
    m_counters.Add(Stat::BytesRecv, dwDataLen);
    return sink.Deliver(dwDataLen, pData, wDataType);
}

void PacketStreamReader::DropMessage()
{
    m_counters.Add(Stat::SplitDropped);
    ReleaseMessage();
}

void PacketStreamReader::ReleaseMessage()
{
    std::free(m_pMsgBuf);
    m_pMsgBuf = nullptr;
    m_pMsgPos = nullptr;
    m_dwMsgLen = 0;
    m_dwMsgSize = 0;
}

}  // namespace socketlib
