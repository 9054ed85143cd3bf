#pragma once

// The packet writer: the packetising rule of both packet endpoints, written once. Internal
// to the library: the endpoints send through it.

#include <socketlib/wire/WireTypes.h>
#include <socketlib/wire/PacketTransport.h>
#include <socketlib/wire/SocketStats.h>

namespace socketlib {

// Both run on the caller's thread, take no lock and own nothing; one message at a time on
// one transport, since a receiver cannot tell apart the packets of two messages sent at
// once. pCounters, when given, counts the send: whole when every packet was sent in full,
// and the data bytes that really went out; bManySenders: the endpoint's sends may run on
// several threads at once.

// Sends one packet with the header fields given. A length of PACK_SEND_LIMIT or more is
// refused (0); one that does not fit a packet goes to WriteMessage, and the given bySplit,
// wPackCount and wPackIndex are then not used. A null pData sends zeros. Returns the
// transport's result for the packet.
SOCKETLIB_API int WritePacket(PacketTransport& transport, DWORD dwDataLen, const BYTE* pData,
                              WORD wDataType, BYTE bySplit, WORD wPackCount, WORD wPackIndex,
                              StatsCounters* pCounters = nullptr, bool bManySenders = false);

// Cuts a message into packets: below PACK_MAX_DATA bytes one packet with bySplit 0,
// otherwise full packets of PACK_MAX_DATA bytes and a short last one, all with bySplit 1,
// numbered 1 to the count. Returns the sum of the packets' results (a failed packet adds
// its failure result and the others are still sent), 0 for a message longer than
// PACK_MAX_MESSAGE, or 0 when the transport's StopBeforeFullPacket ends it early.
SOCKETLIB_API int WriteMessage(PacketTransport& transport, DWORD dwDataLen, const BYTE* pData,
                               WORD wDataType, StatsCounters* pCounters = nullptr,
                               bool bManySenders = false);

}  // namespace socketlib
