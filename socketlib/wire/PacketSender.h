#pragma once

#include <socketlib/wire/WireTypes.h>
#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/SocketStats.h>

namespace socketlib {

// The packetising rule of both packet endpoints, written once: how a message is cut into
// packets and how one packet's header is built. An endpoint derives from it and supplies
// the transmit call and its small differences through the hooks; it keeps its own names for
// the two sends and forwards to SendSinglePacket and SendWholeMessage.
//
// Owns nothing. Runs on the caller's thread and takes no lock; one message at a time on one
// endpoint, since a receiver cannot tell apart the packets of two messages sent at once.
// Each send is counted in the endpoint's counters, when it gives them: whole when every
// packet was sent in full, and the data bytes that really went out.
class SOCKETLIB_API PacketSender {
public:
    PacketSender(const PacketSender&) = delete;
    PacketSender& operator=(const PacketSender&) = delete;

    // Sends one packet with the header fields given. A length of PACK_SEND_LIMIT or more is
    // refused (0); one that does not fit a packet goes to SendWholeMessage, and the given
    // bySplit, wPackCount and wPackIndex are then not used. A null pData sends zeros.
    // Returns the transport's result for the packet.
    int SendSinglePacket(DWORD dwDataLen, const BYTE* pData, WORD wDataType, BYTE bySplit,
                         WORD wPackCount, WORD wPackIndex);
    // Cuts a message into packets: below PACK_MAX_DATA bytes one packet with bySplit 0,
    // otherwise full packets of PACK_MAX_DATA bytes and a short last one, all with bySplit
    // 1, numbered 1 to the count. Returns the sum of the packets' results (a failed packet
    // adds its failure result and the others are still sent), 0 for a message longer than
    // PACK_MAX_MESSAGE, or 0 when StopBeforeFullPacket ends it early.
    int SendWholeMessage(DWORD dwDataLen, const BYTE* pData, WORD wDataType);

protected:
    // bManySenders: the endpoint's sends may run on several threads at once.
    explicit PacketSender(StatsCounters* pCounters = nullptr, bool bManySenders = false)
        : m_pCounters(pCounters), m_bManySenders(bManySenders) {}
    virtual ~PacketSender() = default;

    // Transmits one packet: the 16 encoded header bytes, then dwDataLen data bytes (never a
    // null pData: zeros come from a shared block). Returns the data bytes sent, or the
    // transport's failure result.
    virtual int TransmitPacket(const BYTE head[PACK_HEAD_SIZE], const BYTE* pData,
                               DWORD dwDataLen) = 0;
    // byPackType of every packet this endpoint sends.
    virtual BYTE PackType() const = 0;
    // dwSenderIP of the packet being built, network byte order; asked for at every packet.
    virtual DWORD SenderIP() const = 0;
    // Called right after each full packet of a split message, whatever its result.
    virtual void AfterFullPacket() {}
    // Asked before each full packet of a split message; true ends the send with 0 (the
    // packets already sent stay sent).
    virtual bool StopBeforeFullPacket() { return false; }

private:
    int TransmitOne(DWORD dwDataLen, const BYTE* pData, WORD wDataType, BYTE bySplit,
                    WORD wPackCount, WORD wPackIndex);
    void CountSend(bool bWhole, ULONGLONG nBytes);

    StatsCounters* m_pCounters;
    bool m_bManySenders;
};

}  // namespace socketlib
