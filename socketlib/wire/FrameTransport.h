#pragma once

// What the frame writer sends through. Internal to the library: each framed endpoint plugs
// its socket in with a small class of its own.

#include <socketlib/wire/WireTypes.h>

namespace socketlib {

// A transport for WriteFrame: one transmit call, its error, and a wait before a transmit
// that would block is tried again. Used on the sending thread only.
class SOCKETLIB_API FrameTransport {
public:
    virtual ~FrameTransport() = default;
    // One transmit call: the count taken, or SOCKET_ERROR. bMore: the caller transmits more
    // bytes of the same frame right after (a stream may hold this header back to join it).
    virtual int Transmit(const BYTE* pData, int nLen, bool bMore) = 0;
    // One transmit call for the rest of a header (nHeadLen > 0) and the bytes that follow
    // it (nDataLen may be 0): the count taken from both together, or SOCKET_ERROR. A stream
    // gathers them into one call; a transport where each call is a unit of its own (a
    // datagram) keeps this default, which transmits the header bytes alone.
    virtual int TransmitGathered(const BYTE* pHead, int nHeadLen, const BYTE* /*pData*/,
                                 int nDataLen)
    {
        return Transmit(pHead, nHeadLen, nDataLen != 0);
    }
    // The error of the last failed Transmit, as a Winsock code.
    virtual int LastError() = 0;
    // Called after WSAEWOULDBLOCK, before the same bytes are transmitted again: waits at most
    // 50 ms (a stream may return as soon as it can take more).
    virtual void WaitBeforeRetry() = 0;
};

}  // namespace socketlib
