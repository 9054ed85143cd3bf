#pragma once

// What the packet writer sends through. Internal to the library: each packet endpoint plugs
// its socket in with a small class of its own.

#include <socketlib/wire/WireTypes.h>
#include <socketlib/wire/InfoPack.h>

namespace socketlib {

// A transport for WritePacket and WriteMessage: one transmit call per packet, what every
// packet is tagged with, and what the endpoint does between the full packets of a split
// message. Used on the sending thread only.
class SOCKETLIB_API PacketTransport {
public:
    virtual ~PacketTransport() = default;
    // Transmits one packet in one call: the 16 encoded header bytes, then dwDataLen data
    // bytes (never a null pData: zeros come from a shared block). Returns the data bytes
    // sent, or the transport's failure result.
    virtual int Transmit(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData, DWORD dwDataLen) = 0;
    // byPackType of every packet sent through this transport.
    virtual BYTE PackType() const = 0;
    // dwSenderIP of the packet being built, network byte order; asked for at every packet.
    virtual DWORD SenderIP() const = 0;
    // Called right after each full packet of a split message, whatever its result.
    virtual void AfterFullPacket() {}
    // Asked before each full packet of a split message; true ends the send with 0 (the
    // packets already sent stay sent).
    virtual bool StopBeforeFullPacket() { return false; }
};

}  // namespace socketlib
