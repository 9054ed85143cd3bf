/*
 * Packetises messages through free functions that keep nothing between calls: the transport, the
 * counters and the threading flag come in as arguments and are passed along when WritePacket and
 * WriteMessage hand a send to each other. WritePacket itself sends lengths up to PACK_MAX_DATA and
 * WriteMessage splits those from PACK_MAX_DATA up, and both reach the transport through
 * TransmitOne. The outcome is counted only where the send finishes, so a handed-over send is not
 * counted twice.
 */
#include <socketlib/wire/PacketWriter.h>

namespace socketlib {

namespace {

// The data of a packet sent without a data pointer.
const BYTE kZeroData[PACK_MAX_DATA] = {};

// Where one send is counted, if anywhere.
struct SendCount {
    StatsCounters* pCounters;
    bool bManySenders;

    void operator()(bool bWhole, ULONGLONG nBytes) const
    {
        if (pCounters != nullptr)
            pCounters->CountSend(bWhole, nBytes, bManySenders);
    }
};

int TransmitOne(PacketTransport& transport, DWORD dwDataLen, const BYTE* pData, WORD wDataType,
                BYTE bySplit, WORD wPackCount, WORD wPackIndex)
{
    S_INFOPACK_ZN head;
    head.byPackType = transport.PackType();
    head.bySplit = bySplit;
    head.wDataType = wDataType;
    head.wPackCount = wPackCount;
    head.wPackIndex = wPackIndex;
    head.dwDataLen = dwDataLen;
    head.dwSenderIP = transport.SenderIP();
    BYTE abyHead[PACK_HEAD_SIZE];
    EncodeInfoPack(head, abyHead);
    return transport.Transmit(abyHead, pData != nullptr ? pData : kZeroData, dwDataLen);
}

}  // namespace

int WritePacket(PacketTransport& transport, DWORD dwDataLen, const BYTE* pData, WORD wDataType,
                BYTE bySplit, WORD wPackCount, WORD wPackIndex, StatsCounters* pCounters,
                bool bManySenders)
{
    const SendCount count{pCounters, bManySenders};
    if (dwDataLen >= PACK_SEND_LIMIT) {
        count(false, 0);
        return 0;
    }
    // Lengths above PACK_MAX_MESSAGE but below PACK_SEND_LIMIT pass the first test and are
    // refused, and counted as failed, in WriteMessage.
    if (dwDataLen > static_cast<DWORD>(PACK_MAX_DATA))
        return WriteMessage(transport, dwDataLen, pData, wDataType, pCounters, bManySenders);
    const int nSent =
        TransmitOne(transport, dwDataLen, pData, wDataType, bySplit, wPackCount, wPackIndex);
    count(nSent == static_cast<int>(dwDataLen), nSent > 0 ? static_cast<ULONGLONG>(nSent) : 0);
    return nSent;
}

int WriteMessage(PacketTransport& transport, DWORD dwDataLen, const BYTE* pData, WORD wDataType,
                 StatsCounters* pCounters, bool bManySenders)
{
    const SendCount count{pCounters, bManySenders};
    if (dwDataLen > PACK_MAX_MESSAGE) {
        count(false, 0);
        return 0;
    }
    const DWORD dwFull = dwDataLen / PACK_MAX_DATA;
    const DWORD dwRest = dwDataLen % PACK_MAX_DATA;
    // Also taken by an empty message, which goes out as one header with no data, packet 1 of 1.
    if (dwFull == 0)
        return WritePacket(transport, dwDataLen, pData, wDataType, 0, 1, 1, pCounters,
                           bManySenders);

    // At most 65535 packets, so the count and every index fit 16 bits.
    const WORD wCount = static_cast<WORD>(dwFull + (dwRest != 0 ? 1 : 0));
    auto at = [pData](DWORD dwOffset) { return pData != nullptr ? pData + dwOffset : nullptr; };
    int nSum = 0;
    ULONGLONG nWentOut = 0;  // the sum counts a failed packet as its failure result
    bool bWhole = true;
    // nSum and nWentOut part on failure: for 5968 bytes, results of 2984 and -1 give nSum 2983 but
    // nWentOut 2984, and bWhole turns false.
    auto tally = [&](int nSent, DWORD dwLen) {
        nSum += nSent;
        if (nSent > 0)
            nWentOut += static_cast<ULONGLONG>(nSent);
        if (nSent != static_cast<int>(dwLen))
            bWhole = false;
    };
    for (DWORD i = 0; i < dwFull; ++i) {
        // A stop after two full packets sent whole returns 0 although 5968 bytes are counted as
        // sent. The short last packet is sent without this question, and without AfterFullPacket
        // behind it.
        if (transport.StopBeforeFullPacket()) {
            count(false, nWentOut);
            return 0;
        }
        tally(TransmitOne(transport, PACK_MAX_DATA, at(i * PACK_MAX_DATA), wDataType, 1, wCount,
                          static_cast<WORD>(i + 1)),
              PACK_MAX_DATA);
        transport.AfterFullPacket();
    }
    if (dwRest != 0)
        tally(TransmitOne(transport, dwRest, at(dwFull * PACK_MAX_DATA), wDataType, 1, wCount,
                          wCount),
              dwRest);
    count(bWhole, nWentOut);
    return nSum;
}

}  // namespace socketlib
