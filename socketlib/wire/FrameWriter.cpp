#include <socketlib/wire/FrameWriter.h>

#include <socketlib/wire/DataHead.h>

#include <algorithm>

namespace socketlib {

namespace {

// Transmits the *due* bytes at pData + *sent* until they are all taken or the transport
// fails with anything but WSAEWOULDBLOCK. On failure the bytes stay due, so the next step
// starts from the first byte not sent.
void RunStep(FrameTransport& transport, const BYTE* pData, DWORD& dwSent, DWORD& dwDue)
{
    while (dwDue > 0) {
        const int nSent = transport.Transmit(pData + dwSent, static_cast<int>(dwDue), false);
        if (nSent < 0) {
            if (transport.LastError() != WSAEWOULDBLOCK)
                return;
            transport.WaitBeforeRetry();
            continue;
        }
        dwSent += static_cast<DWORD>(nSent);
        dwDue -= static_cast<DWORD>(nSent);
    }
}

}  // namespace

namespace {

int SendFrame(FrameTransport& transport, DWORD dwDataLen, const void* pData, WORD wDataType,
              bool& bHeadSent)
{
    bHeadSent = false;
    // The count is signed 32-bit: longer messages cannot be reported and are refused.
    if (dwDataLen > FRAME_MAX_MESSAGE)
        return 0;

    S_DATAHEAD head;
    head.wMagic = DATAHEAD_MAGIC;
    head.wDataType = wDataType;
    head.dwDataLen = dwDataLen;
    BYTE abyHead[DATAHEAD_SIZE];
    EncodeDataHead(head, abyHead);

    // The header goes in one call with the first step of the message behind it, so a small
    // frame costs one call. A stream may take only part of the header; its rest goes before
    // any message byte, or the receiver would read the message as the header's tail, so
    // every call that still holds header bytes begins with them.
    const BYTE* pBytes = static_cast<const BYTE*>(pData);
    const DWORD dwFirst = std::min(dwDataLen, FRAME_SEND_STEP);
    DWORD dwSent = 0;
    int nHeadSent = 0;
    while (nHeadSent < DATAHEAD_SIZE) {
        const int nHeadDue = DATAHEAD_SIZE - nHeadSent;
        const int nSent = transport.TransmitGathered(abyHead + nHeadSent, nHeadDue, pBytes,
                                                     static_cast<int>(dwFirst));
        if (nSent > 0) {
            const int nHeadPart = std::min(nSent, nHeadDue);
            nHeadSent += nHeadPart;
            dwSent = static_cast<DWORD>(nSent - nHeadPart);
            continue;
        }
        if (transport.LastError() != WSAEWOULDBLOCK)
            return 0;
        transport.WaitBeforeRetry();
    }
    bHeadSent = true;

    // Steps of 1 MiB and a last one of the rest; what the header's call took of the first
    // counts as sent in it.
    DWORD dwDue = dwFirst - dwSent;
    DWORD dwLeft = dwDataLen - dwFirst;
    for (;;) {
        if (dwDue > 0)
            RunStep(transport, pBytes, dwSent, dwDue);
        if (dwLeft == 0)
            break;
        const DWORD dwStep = std::min(dwLeft, FRAME_SEND_STEP);
        dwDue += dwStep;
        dwLeft -= dwStep;
    }
    return static_cast<int>(dwSent);
}

}  // namespace

int WriteFrame(FrameTransport& transport, DWORD dwDataLen, const void* pData, WORD wDataType,
               StatsCounters* pCounters, bool bManySenders)
{
    bool bHeadSent = false;
    const int nSent = SendFrame(transport, dwDataLen, pData, wDataType, bHeadSent);
    // An empty message sent whole and a header that failed both return 0.
    if (pCounters != nullptr)
        pCounters->CountSend(bHeadSent && static_cast<DWORD>(nSent) == dwDataLen,
                             static_cast<ULONGLONG>(nSent), bManySenders);
    return nSent;
}

}  // namespace socketlib
