#include <socketlib/wire/FrameWriter.h>

#include <socketlib/wire/DataHead.h>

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

    // A stream may take only part of the header; its rest goes before any message byte, or
    // the receiver would read the message as the header's tail.
    int nHeadSent = 0;
    while (nHeadSent < DATAHEAD_SIZE) {
        const int nSent =
            transport.Transmit(abyHead + nHeadSent, DATAHEAD_SIZE - nHeadSent, dwDataLen != 0);
        if (nSent > 0) {
            nHeadSent += nSent;
            continue;
        }
        if (transport.LastError() != WSAEWOULDBLOCK)
            return 0;
        transport.WaitBeforeRetry();
    }
    bHeadSent = true;

    const BYTE* pBytes = static_cast<const BYTE*>(pData);
    DWORD dwSent = 0;
    DWORD dwDue = 0;
    for (DWORD dwStep = dwDataLen / FRAME_SEND_STEP; dwStep > 0; --dwStep) {
        dwDue += FRAME_SEND_STEP;
        RunStep(transport, pBytes, dwSent, dwDue);
    }
    dwDue += dwDataLen % FRAME_SEND_STEP;
    if (dwDue > 0)
        RunStep(transport, pBytes, dwSent, dwDue);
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
