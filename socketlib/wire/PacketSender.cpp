/*
 * Turns one outgoing message into packets with encoded headers and passes them to the endpoint's
 * virtual TransmitPacket. The two public sends hand over to each other by length: above
 * PACK_MAX_DATA SendSinglePacket calls SendWholeMessage, and below it SendWholeMessage calls
 * SendSinglePacket, so the calls cannot loop. Whichever of them finishes the send counts it, once.
 */
#include <socketlib/wire/PacketSender.h>

namespace socketlib {

namespace {

// The data of a packet sent without a data pointer.
const BYTE kZeroData[PACK_MAX_DATA] = {};

}  // namespace

int PacketSender::SendSinglePacket(DWORD dwDataLen, const BYTE* pData, WORD wDataType,
                                   BYTE bySplit, WORD wPackCount, WORD wPackIndex) {
    if (dwDataLen >= PACK_SEND_LIMIT) {
        CountSend(false, 0);
        return 0;
    }
    if (dwDataLen > static_cast<DWORD>(PACK_MAX_DATA))
        return SendWholeMessage(dwDataLen, pData, wDataType);
    const int nSent = TransmitOne(dwDataLen, pData, wDataType, bySplit, wPackCount, wPackIndex);
    // An empty packet whose result is 0 counts as whole. A negative result must become 0 bytes
    // here, since the cast to ULONGLONG would turn it into a huge count.
    CountSend(nSent == static_cast<int>(dwDataLen), nSent > 0 ? static_cast<ULONGLONG>(nSent) : 0);
    return nSent;
}

int PacketSender::SendWholeMessage(DWORD dwDataLen, const BYTE* pData, WORD wDataType) {
    if (dwDataLen > PACK_MAX_MESSAGE) {
        CountSend(false, 0);
        return 0;
    }
    // 7000 bytes give dwFull 2 and dwRest 1032: three packets at offsets 0, 2984 and 5968, with
    // indexes 1, 2 and 3 of wCount 3. Exactly 2984 bytes give one packet marked split, 1 of 1.
    const DWORD dwFull = dwDataLen / PACK_MAX_DATA;
    const DWORD dwRest = dwDataLen % PACK_MAX_DATA;
    if (dwFull == 0) return SendSinglePacket(dwDataLen, pData, wDataType, 0, 1, 1);

    // At most 65535 packets, so the count and every index fit 16 bits.
    const WORD wCount = static_cast<WORD>(dwFull + (dwRest != 0 ? 1 : 0));
    // A null pData must stay null at every offset, or TransmitOne would not switch to kZeroData.
    auto at = [pData](DWORD dwOffset) { return pData != nullptr ? pData + dwOffset : nullptr; };
    int nSum = 0;
    ULONGLONG nWentOut = 0;  // the sum counts a failed packet as its failure result
    bool bWhole = true;
    auto tally = [&](int nSent, DWORD dwLen) {
        nSum += nSent;
        if (nSent > 0) nWentOut += static_cast<ULONGLONG>(nSent);
        if (nSent != static_cast<int>(dwLen)) bWhole = false;
    };
    for (DWORD i = 0; i < dwFull; ++i) {
        if (StopBeforeFullPacket()) {
            CountSend(false, nWentOut);
            return 0;
        }
        tally(TransmitOne(PACK_MAX_DATA, at(i * PACK_MAX_DATA), wDataType, 1, wCount,
                          static_cast<WORD>(i + 1)),
              PACK_MAX_DATA);
        AfterFullPacket();
    }
    if (dwRest != 0)
        tally(TransmitOne(dwRest, at(dwFull * PACK_MAX_DATA), wDataType, 1, wCount, wCount), dwRest);
    CountSend(bWhole, nWentOut);
    return nSum;
}

// Both callers keep dwDataLen within PACK_MAX_DATA, which is also all that kZeroData can supply.
int PacketSender::TransmitOne(DWORD dwDataLen, const BYTE* pData, WORD wDataType, BYTE bySplit,
                              WORD wPackCount, WORD wPackIndex) {
    S_INFOPACK_ZN head;
    head.byPackType = PackType();
    head.bySplit = bySplit;
    head.wDataType = wDataType;
    head.wPackCount = wPackCount;
    head.wPackIndex = wPackIndex;
    head.dwDataLen = dwDataLen;
    head.dwSenderIP = SenderIP();
    BYTE abyHead[PACK_HEAD_SIZE];
    EncodeInfoPack(head, abyHead);
    return TransmitPacket(abyHead, pData != nullptr ? pData : kZeroData, dwDataLen);
}

void PacketSender::CountSend(bool bWhole, ULONGLONG nBytes) {
    if (m_pCounters != nullptr) m_pCounters->CountSend(bWhole, nBytes, m_bManySenders);
}

}  // namespace socketlib
