#pragma once

#include <socketlib/platform/Types.h>

// The 16-byte header in front of every packet of the packet endpoints. On the wire the
// integers are little-endian, whatever the host's order; dwSenderIP is an IPv4 address held
// in network byte order, so its four bytes go out as they lie in memory, the octets in the
// order of the dotted text. EncodeInfoPack/DecodeInfoPack do the conversion explicitly.
struct S_INFOPACK_ZN {
    BYTE byPackType;   // PACKTYPE_TCP or PACKTYPE_UDP; tested by no receiver
    BYTE bySplit;      // 0: the packet is a whole message; else one packet of a split one
    WORD wDataType;    // the sender's data type, the same in every packet of a message
    WORD wPackCount;   // packets of the message
    WORD wPackIndex;   // this packet's number, 1 to wPackCount
    DWORD dwDataLen;   // data bytes behind the header, 0 to PACK_MAX_DATA
    DWORD dwSenderIP;  // the sending machine's address, network byte order
};
static_assert(sizeof(S_INFOPACK_ZN) == 16, "S_INFOPACK_ZN is 16 bytes on the wire");

constexpr int PACK_MAX_SIZE = 3000;  // largest packet, header included
constexpr int PACK_HEAD_SIZE = 16;
constexpr int PACK_MAX_DATA = PACK_MAX_SIZE - PACK_HEAD_SIZE;  // 2984
static_assert(PACK_HEAD_SIZE == sizeof(S_INFOPACK_ZN), "header size");
// Longest message: 65535 full packets.
constexpr DWORD PACK_MAX_MESSAGE = 65535u * PACK_MAX_DATA;  // 195,556,440
static_assert(PACK_MAX_MESSAGE == 195556440u, "longest message");
// A single-packet send of this many bytes or more is refused.
constexpr DWORD PACK_SEND_LIMIT = 0x0FFFF000;
constexpr BYTE PACKTYPE_TCP = 34;
constexpr BYTE PACKTYPE_UDP = 2;

namespace socketlib {
SOCKETLIB_API void EncodeInfoPack(const S_INFOPACK_ZN& head, BYTE out[PACK_HEAD_SIZE]);
SOCKETLIB_API S_INFOPACK_ZN DecodeInfoPack(const BYTE in[PACK_HEAD_SIZE]);
}  // namespace socketlib
