#pragma once

/// @file
/// S_INFOPACK_ZN, the header of the packet format.

#include <socketlib/wire/WireTypes.h>

#include <cstddef>

/// The 16-byte header in front of every packet of the packet endpoints. On the wire the
/// integers are little-endian, whatever the host's order; dwSenderIP is an IPv4 address held
/// in network byte order, so its four bytes go out as they lie in memory, the octets in the
/// order of the dotted text. EncodeInfoPack/DecodeInfoPack do the conversion explicitly.
struct S_INFOPACK_ZN {
    BYTE byPackType;   ///< PACKTYPE_TCP or PACKTYPE_UDP; tested by no receiver
    BYTE bySplit;      ///< 0: the packet is a whole message; else one packet of a split one
    WORD wDataType;    ///< the sender's data type, the same in every packet of a message
    WORD wPackCount;   ///< packets of the message
    WORD wPackIndex;   ///< this packet's number, 1 to wPackCount
    DWORD dwDataLen;   ///< data bytes behind the header, 0 to PACK_MAX_DATA
    DWORD dwSenderIP;  ///< the sending machine's address, network byte order
};
static_assert(sizeof(S_INFOPACK_ZN) == PACK_HEAD_SIZE, "S_INFOPACK_ZN is 16 bytes on the wire");
// Each field where it lies on the wire: HandlePackHeader gets the header in place in the
// receive buffer.
static_assert(offsetof(S_INFOPACK_ZN, bySplit) == 1 && offsetof(S_INFOPACK_ZN, wDataType) == 2 &&
                  offsetof(S_INFOPACK_ZN, wPackCount) == 4 &&
                  offsetof(S_INFOPACK_ZN, wPackIndex) == 6 &&
                  offsetof(S_INFOPACK_ZN, dwDataLen) == 8 &&
                  offsetof(S_INFOPACK_ZN, dwSenderIP) == 12,
              "S_INFOPACK_ZN field offsets");

namespace socketlib {
/// Writes head as its 16 bytes on the wire: the integers little-endian, dwSenderIP as it lies.
SOCKETLIB_API void EncodeInfoPack(const S_INFOPACK_ZN& head, BYTE out[PACK_HEAD_SIZE]);
/// Reads a packet header from its 16 bytes on the wire.
SOCKETLIB_API S_INFOPACK_ZN DecodeInfoPack(const BYTE in[PACK_HEAD_SIZE]);
}  // namespace socketlib
