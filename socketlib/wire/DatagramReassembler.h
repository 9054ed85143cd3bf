#pragma once

// The multicast packet reassembler. Internal to the library.

#include <socketlib/wire/WireTypes.h>
#include <socketlib/wire/AllocZeroed.h>
#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/MessageSink.h>
#include <socketlib/wire/SocketStats.h>

namespace socketlib {

// The receive rules of a packet multicast endpoint, one datagram at a time: a datagram is
// taken only when its length is its header plus dwDataLen; a single-packet message is
// handed to the sink in place; the packets of a split message fill PACK_MAX_DATA-byte slots
// of an assembly buffer in arrival order, and the message is handed over at the packet whose
// index equals its count, with that packet's data type. A message is always handed over
// while its single or last packet is the datagram being accepted, so the sink finds that
// packet's header at the front of the datagram. It owns the assembly buffer and belongs to
// the receive thread.
//
// A split packet with no slot left (a count of 0, a repeated packet, more packets than the
// count announced, two messages interleaved) drops the message under assembly; nothing is
// ever written past the assembly buffer or read past the datagram. Every message delivered
// and every datagram or message dropped is counted.
class SOCKETLIB_API DatagramReassembler {
public:
    // pAlloc takes every assembly buffer (tests pass a failing one). The counts go to
    // *pCounters, which must outlive the reassembler (an endpoint's, since its receive
    // thread makes a reassembler for each opening), or to counters of its own when null.
    explicit DatagramReassembler(AllocZeroedFn pAlloc = AllocZeroed,
                                 StatsCounters* pCounters = nullptr);
    ~DatagramReassembler();
    DatagramReassembler(const DatagramReassembler&) = delete;
    DatagramReassembler& operator=(const DatagramReassembler&) = delete;

    // Handles one datagram of nLen bytes; a datagram that is not a packet is dropped. False
    // when the receive thread is to end: an assembly buffer could not be had, or the sink
    // returned false (the reassembler may no longer exist and is not touched again).
    bool Accept(BYTE* pDatagram, int nLen, MessageSink& sink);

    // Data bytes collected for the split message under assembly (0 when none).
    DWORD AccumulatedLength() const { return m_dwAccumLen; }
    bool Assembling() const { return m_pAssembly != nullptr; }
    // Written by the receive thread; reading is safe from any thread.
    const StatsCounters& Counters() const { return m_counters; }

private:
    void Release();
    void DropMessage();

    AllocZeroedFn m_pAlloc;
    BYTE* m_pAssembly = nullptr;  // wPackCount slots, from the packet that opened it
    BYTE* m_pWritePos = nullptr;  // the next free slot
    BYTE* m_pEnd = nullptr;       // behind the last slot
    DWORD m_dwAccumLen = 0;
    StatsCounters m_ownCounters;
    StatsCounters& m_counters;
};

}  // namespace socketlib
