#pragma once

/// @file
/// CSocket, the blocking TCP socket.

#include <socketlib/platform/AsyncSocket.h>

/// A stand-in for the framework's blocking socket: Connect returns only once the connection
/// is made or has failed, and Send returns only once every byte is sent (or on an error),
/// waiting on writability rather than sleeping. Blocking calls do not dispatch the loop's
/// notifications meanwhile, so two ends that talk to each other run on two threads. The waits
/// have no time limit: a send to a peer that never reads blocks until the connection fails.
/// A blocking send waits for room itself and does not re-arm OnSend. Ownership and thread
/// rules are those of CAsyncSocket.
class SOCKETLIB_API CSocket : public CAsyncSocket {
public:
    CSocket();
    ~CSocket() override;

    /// Blocks until all nBufLen bytes are sent: the count, or SOCKET_ERROR.
    int Send(const void* lpBuf, int nBufLen, int nFlags = 0) override;
    /// Like Send, for two pieces sent as one gather write (a header and its data); returns
    /// the total count or SOCKET_ERROR.
    int SendGather(const void* lpHead, int nHeadLen, const void* lpData, int nDataLen);

protected:
    BOOL ConnectHelper(const SOCKADDR* lpSockAddr, int nSockAddrLen) override;
    /// The blocking connect, waiting at most timeoutMs (-1: no limit) for the outcome; a
    /// connection not made by then fails with WSAETIMEDOUT.
    BOOL ConnectWithin(const SOCKADDR* lpSockAddr, int nSockAddrLen, int timeoutMs);
};
