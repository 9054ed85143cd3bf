#pragma once

// The multicast packet reassembler. Internal to the library.

#include <socketlib/wire/WireTypes.h>
#include <socketlib/wire/AllocZeroed.h>
#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/MessageSink.h>
#include <socketlib/wire/SocketStats.h>
#include <socketlib/wire/SplitCollector.h>

namespace socketlib {

// The receive rules of a packet multicast endpoint, one datagram at a time: a datagram is
// taken only when its length is its header plus dwDataLen, at most PACK_MAX_DATA; a
// single-packet message is handed to the sink in place, whatever its counters; a split packet
// must keep the packet limits (BreaksPacketLimits), and a split message is collected from its packets 1 to n in order, each in a PACK_MAX_DATA-byte
// slot, as SplitCollector describes, and handed over at its last packet, with that packet's
// data type. A message is always handed over while its single or last packet is the
// datagram being accepted, so the sink finds that packet's header at the front of the
// datagram. It owns the assembly buffer and belongs to the receive thread.
//
// Nothing is ever written past the assembly buffer or read past the datagram, and no
// delivered message mixes the packets of two messages that differ in count, data type or
// sender. Every message delivered and every datagram or message dropped is counted.
class SOCKETLIB_API DatagramReassembler {
public:
    // pResize takes and grows the assembly buffer (tests pass a failing one). The counts go
    // to *pCounters, which must outlive the reassembler (an endpoint's, since its receive
    // thread makes a reassembler for each opening), or to counters of its own when null.
    explicit DatagramReassembler(ResizeFn pResize = Resize, StatsCounters* pCounters = nullptr);
    DatagramReassembler(const DatagramReassembler&) = delete;
    DatagramReassembler& operator=(const DatagramReassembler&) = delete;

    // One datagram of nLen bytes, read by the endpoint into a buffer of its own, pushed as
    // the stream readers are pushed the count of a read; a datagram that is not a packet is
    // dropped. False when the sink returned false: the reassembler may no longer exist and
    // is not touched again, and the receive thread is to end.
    bool Push(BYTE* pDatagram, int nLen, MessageSink& sink);

    // Largest message delivered; longer ones are dropped (SplitCollector).
    void SetMaxMessageLength(DWORD dwMaxLen) { m_collector.SetMaxMessageLength(dwMaxLen); }
    DWORD GetMaxMessageLength() const { return m_collector.GetMaxMessageLength(); }
    // Data bytes collected for the split message under assembly (0 when none).
    DWORD AccumulatedLength() const { return m_collector.Length(); }
    bool Assembling() const { return m_collector.Collecting(); }
    // Bytes of the assembly buffer, kept between messages.
    std::size_t AssemblyCapacity() const { return m_collector.Capacity(); }
    // Written by the receive thread; reading is safe from any thread.
    const StatsCounters& Counters() const { return m_counters; }

private:
    StatsCounters m_ownCounters;
    StatsCounters& m_counters;
    SplitCollector m_collector;
};

}  // namespace socketlib
