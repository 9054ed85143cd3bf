/*
 * Sorts each datagram by its header: one with a bad length is counted and dropped, a single-packet
 * message goes to the sink straight from the datagram, and a split packet goes through the
 * collector, whose buffer is delivered once Take returns true. Push returns false only when the
 * sink did.
 */
#include <socketlib/wire/DatagramReassembler.h>

#include <cstdint>

namespace socketlib {

// m_counters is declared before m_collector, so it is already bound when the collector receives
// it.
DatagramReassembler::DatagramReassembler(ResizeFn pResize, StatsCounters* pCounters)
    : m_counters(pCounters != nullptr ? *pCounters : m_ownCounters),
      m_collector(SplitCollector::Layout::kSlots, m_counters, pResize)
{
}

bool DatagramReassembler::Push(BYTE* pDatagram, int nLen, MessageSink& sink)
{
    if (nLen < PACK_HEAD_SIZE) {
        m_counters.Add(Stat::BadLength);
        return true;
    }
    // The sum below is 64-bit, so a claimed length near 4 GiB cannot wrap and match a short
    // datagram.
    const S_INFOPACK_ZN head = DecodeInfoPack(pDatagram);
    // The length field must match what arrived.
    if (std::uint64_t{head.dwDataLen} + PACK_HEAD_SIZE != static_cast<std::uint64_t>(nLen)) {
        m_counters.Add(Stat::BadLength);
        return true;
    }
    // Checked before the split, so single packets keep the slot limit too.
    if (head.dwDataLen > DWORD{PACK_MAX_DATA}) {
        m_counters.Add(Stat::BadPacket);
        return true;
    }
    BYTE* pData = pDatagram + PACK_HEAD_SIZE;

    if (head.bySplit == 0) {
        // In place, whatever its counters; a split message under assembly is left as it is,
        // its length included.
        if (m_collector.DropsSingle(head.dwDataLen))
            return true;
        m_counters.Add(Stat::MsgRecv);
        m_counters.Add(Stat::BytesRecv, head.dwDataLen);
        return sink.Deliver(head.dwDataLen, pData, head.wDataType);
    }
    if (BreaksPacketLimits(head)) {
        m_counters.Add(Stat::BadPacket);
        return true;
    }
    if (!m_collector.Take(head, pData))
        return true;
    // Counted before Deliver, which may destroy the reassembler.
    m_counters.Add(Stat::MsgRecv);
    m_counters.Add(Stat::BytesRecv, m_collector.Length());
    if (!sink.Deliver(m_collector.Length(), m_collector.Data(), head.wDataType))
        return false;
    m_collector.Delivered();
    return true;
}

}  // namespace socketlib
