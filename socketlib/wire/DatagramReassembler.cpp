#include <socketlib/wire/DatagramReassembler.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace socketlib {

DatagramReassembler::DatagramReassembler(AllocZeroedFn pAlloc, StatsCounters* pCounters)
    : m_pAlloc(pAlloc),
      m_counters(pCounters != nullptr ? *pCounters : m_ownCounters)
{
}

DatagramReassembler::~DatagramReassembler() { Release(); }

bool DatagramReassembler::Accept(BYTE* pDatagram, int nLen, MessageSink& sink)
{
    if (nLen < PACK_HEAD_SIZE) {
        m_counters.Add(Stat::BadLength);
        return true;
    }
    const S_INFOPACK_ZN head = DecodeInfoPack(pDatagram);
    // The length field must match what arrived; a packet never carries more than a slot.
    if (std::uint64_t{head.dwDataLen} + PACK_HEAD_SIZE != static_cast<std::uint64_t>(nLen)) {
        m_counters.Add(Stat::BadLength);
        return true;
    }
    if (head.dwDataLen > DWORD{PACK_MAX_DATA}) {
        m_counters.Add(Stat::BadPacket);
        return true;
    }
    BYTE* pData = pDatagram + PACK_HEAD_SIZE;

    if (head.bySplit == 0) {
        // In place; a split message under assembly is left as it is, its length included.
        m_counters.Add(Stat::MsgRecv);
        m_counters.Add(Stat::BytesRecv, head.dwDataLen);
        return sink.Deliver(head.dwDataLen, pData, head.wDataType);
    }

    // A new message: the partial one is dropped.
    if (head.wPackIndex == 1 && m_pAssembly != nullptr)
        DropMessage();
    if (m_pAssembly == nullptr) {
        if (head.wPackCount == 0) {  // no slot at all
            m_counters.Add(Stat::BadPacket);
            return true;
        }
        const std::size_t nSize = std::size_t{head.wPackCount} * PACK_MAX_DATA;
        m_pAssembly = static_cast<BYTE*>(m_pAlloc(nSize));
        if (m_pAssembly == nullptr)
            return false;
        m_pWritePos = m_pAssembly;
        m_pEnd = m_pAssembly + nSize;
    } else if (m_pWritePos == m_pEnd) {
        DropMessage();  // no slot left: the message under assembly cannot be right
        return true;
    }

    // Each packet takes a whole slot, whatever it carries; the rest of the slot stays zero.
    std::memcpy(m_pWritePos, pData, head.dwDataLen);
    m_pWritePos += PACK_MAX_DATA;
    m_dwAccumLen += head.dwDataLen;
    if (head.wPackIndex == head.wPackCount) {
        m_counters.Add(Stat::MsgRecv);
        m_counters.Add(Stat::BytesRecv, m_dwAccumLen);
        if (!sink.Deliver(m_dwAccumLen, m_pAssembly, head.wDataType))
            return false;
        Release();
    }
    return true;
}

void DatagramReassembler::DropMessage()
{
    m_counters.Add(Stat::SplitDropped);
    Release();
}

void DatagramReassembler::Release()
{
    std::free(m_pAssembly);
    m_pAssembly = nullptr;
    m_pWritePos = nullptr;
    m_pEnd = nullptr;
    m_dwAccumLen = 0;
}

}  // namespace socketlib
