#pragma once

/// @file
/// CAsyncSocket, the notifying TCP socket.

#include <socketlib/platform/CString.h>
#include <socketlib/platform/SendGate.h>
#include <socketlib/platform/Types.h>

#include <cstdint>

namespace socketlib {
class EventLoop;
/// Every notification of a notifying socket: Create's default event mask.
constexpr long kAllNotifications = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
namespace platform {
class BufferCache;
struct SocketRegistration;
}  // namespace platform
}  // namespace socketlib

/// A stand-in for the framework's notifying TCP socket. The object owns its descriptor
/// (m_hSocket, INVALID_SOCKET when there is none) and belongs to the thread that created or
/// accepted it: its notifications arrive there, through that thread's EventLoop, and Create,
/// Listen, Accept, Connect, Close and destruction happen there too (a debug build aborts when
/// they do not, naming the call). The socket is kept non-blocking; no operation ever raises
/// SIGPIPE.
///
/// Thread safety: distinct objects are independent. On one object only RawSend, Send,
/// WaitWritable and GetSockName/GetPeerName may run on another thread than the owner's.
/// Close (on the owner's thread) makes those under way fail at once and waits for them
/// before it releases the descriptor; later ones fail with WSAENOTSOCK.
class SOCKETLIB_API CAsyncSocket {
public:
    CAsyncSocket();
    /// Closes the socket if it is still open.
    virtual ~CAsyncSocket();
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    /// The descriptor this object owns, or INVALID_SOCKET when it has none.
    SOCKET m_hSocket;

    /// Makes a socket of nSocketType (SOCK_STREAM), bound to lpszSocketAddress (dotted IPv4
    /// text, null: any) and nSocketPort (0: any), with the notifications of lEvent (FD_ bits)
    /// armed for the calling thread's loop. Nonzero on success; last error set on failure.
    BOOL Create(UINT nSocketPort = 0, int nSocketType = SOCK_STREAM,
                long lEvent = socketlib::kAllNotifications, LPCTSTR lpszSocketAddress = nullptr);
    /// Listens for connections, at most nConnectionBacklog pending; OnAccept then reports
    /// each one. Nonzero on success; last error set on failure. By default, and with
    /// SOMAXCONN, the queue is the system's largest, so that a burst of connections waits in
    /// it rather than in the peers' retries.
    BOOL Listen(int nConnectionBacklog = SOMAXCONN);
    /// Accepts one pending connection into rConnectedSocket, which must have no socket; its
    /// notifications (read, write, out-of-band and close, whatever this socket's own mask)
    /// then arrive on the calling thread. 0 leaves rConnectedSocket untouched. Each call
    /// re-enables the accept notification. lpSockAddr, when given with lpSockAddrLen,
    /// receives the peer's address.
    virtual BOOL Accept(CAsyncSocket& rConnectedSocket, SOCKADDR* lpSockAddr = nullptr,
                        int* lpSockAddrLen = nullptr);
    /// Connects to lpszHostAddress (dotted IPv4 text or a host name) and nHostPort. This
    /// class starts the connection and returns 0 with WSAEWOULDBLOCK while it is being made;
    /// OnConnect then reports the outcome. CSocket blocks instead (see there). On failure the
    /// socket stays open for the caller to Close.
    BOOL Connect(LPCTSTR lpszHostAddress, UINT nHostPort);
    /// Releases the socket: m_hSocket becomes INVALID_SOCKET and the object can be created
    /// again. Any notification still due for the old socket is dropped. A send under way on
    /// another thread fails at once, and Close returns once it has.
    virtual void Close();
    /// The directions of ShutDown, by the framework's names.
    enum {
        receives = 0,  ///< the receiving side
        sends = 1,     ///< the sending side: the peer reads the end of the stream
        both = 2       ///< both sides
    };
    /// Ends a direction of the connection and keeps the socket: after `sends`, the peer reads
    /// the end of the stream while this end goes on receiving, and later sends here fail.
    /// Nonzero on success; WSAEINVAL for another nHow, WSAENOTCONN when not connected.
    BOOL ShutDown(int nHow = sends);

    /// One receive call: the count read, 0 when the peer has closed, SOCKET_ERROR otherwise
    /// (WSAEWOULDBLOCK when nothing waits). Re-enables the read notification.
    virtual int Receive(void* lpBuf, int nBufLen, int nFlags = 0);
    /// One send call: the count the system took, or SOCKET_ERROR (WSAEWOULDBLOCK when the
    /// send buffer is full, which re-arms OnSend).
    virtual int Send(const void* lpBuf, int nBufLen, int nFlags = 0);

    /// The socket's own address (dotted text) and port. Nonzero on success.
    BOOL GetSockName(CString& rSocketAddress, UINT& rSocketPort);
    /// The connected peer's address (dotted text) and port. Nonzero on success.
    BOOL GetPeerName(CString& rPeerAddress, UINT& rPeerPort);

    // What the endpoints use besides the framework's own operations ----------------------

    /// Winsock's send on m_hSocket: one non-blocking call. bMore tells the system that more
    /// bytes follow at once, so a small header and its body may leave in one segment.
    int RawSend(const void* lpBuf, int nBufLen, bool bMore = false);
    /// One non-blocking gather send of two pieces on m_hSocket (either may be empty): the
    /// count taken from both, or SOCKET_ERROR, as RawSend.
    int RawSendGathered(const void* lpHead, int nHeadLen, const void* lpData, int nDataLen);
    /// One non-blocking gather send of count pieces (at most 64) on m_hSocket: the count
    /// taken from all of them together, or SOCKET_ERROR, as RawSend.
    int RawSendPieces(const socketlib::SendPiece* pieces, int count);
    /// Winsock's recv on m_hSocket: one non-blocking call; re-enables the read notification.
    int RawReceive(void* lpBuf, int nBufLen);
    /// For a read notification that found no memory to read into: the bytes wait in the
    /// system, and the notification comes back after a pause, if the socket is still open
    /// then. Owner thread.
    void ReceiveLater();
    /// Waits until the socket can take more bytes, at most timeoutMs (-1: no limit). TRUE when
    /// the next send will not block: it has room, or the connection has failed and the send
    /// will report it. Signals do not cut the wait short.
    BOOL WaitWritable(int timeoutMs);
    /// The loop this socket's notifications go to; null while there is no socket.
    socketlib::EventLoop* GetLoop() const;
    /// Where the reader of an idle connection gives its receive buffer back and takes it
    /// again: its loop's thread's buffers; null while there is no loop. Owner thread.
    socketlib::platform::BufferCache* IdleBuffers() const;
    /// True when the connection has ended: the socket was closed, or the loop has seen the
    /// peer close it or the connection fail. Owner thread.
    BOOL ConnectionEnded() const;
    /// Ends the connection as if it had failed with nErrorCode: it is no longer watched,
    /// OnClose(nErrorCode) runs once on the owner thread at the end of its loop's round (the
    /// next round, from another thread), and an endpoint that gives back its descriptor once
    /// its connection has ended is closed after it. Nothing happens once the connection has
    /// ended or the socket is closed. Any thread; does not block.
    void EndConnection(int nErrorCode);
    /// After the close notification of a connection whose peer has closed: watches the
    /// socket for write readiness alone, so that the endpoint can still send what it holds
    /// before it closes; OnWritable then comes as the socket can take bytes, and once with
    /// the error if the connection fails or is ended (EndConnection) meanwhile. OnClose does
    /// not come again. Owner thread. FALSE (last error set) when the loop cannot watch it.
    BOOL WatchWritesOnly();
    /// Asks for OnWritable on the owner thread, at the end of its loop's current or next
    /// round, while the socket stays open and connected: how a send queued on another thread
    /// reaches the thread that writes it. Any thread; does not block.
    void PostWritable();
    /// True on the thread whose loop the socket's notifications go to. Any thread.
    bool IsOwnerThread();
    /// The write notification, on the owner thread: the system can take more bytes, or
    /// PostWritable asked for it. Calls OnSend; an endpoint that writes bytes of its own
    /// there (a send queue) does so first.
    virtual void OnWritable(int nErrorCode);

    /// @name Notifications
    /// Called on the owning thread, through its EventLoop, under Winsock's re-enabling
    /// rules (see socketlib::EventLoop). nErrorCode is a Winsock code or 0. The base class
    /// does nothing.
    ///@{

    /// Bytes wait to be read; the next one comes only after a read.
    virtual void OnReceive(int nErrorCode);
    /// The socket can take bytes again: once connected, and after a send that would have
    /// blocked.
    virtual void OnSend(int nErrorCode);
    /// Out-of-band data waits.
    virtual void OnOutOfBandData(int nErrorCode);
    /// A connection waits to be accepted (a listening socket); the next one comes only
    /// after Accept.
    virtual void OnAccept(int nErrorCode);
    /// The connection that Connect started is made (0) or has failed (the error).
    virtual void OnConnect(int nErrorCode);
    /// The peer has closed the connection (0) or it has failed (the error), once, after
    /// the bytes that arrived before it have been offered.
    virtual void OnClose(int nErrorCode);
    ///@}

protected:
    /// Set by an endpoint that gives back its descriptor once its connection has ended: after
    /// the close notification has been handled (unless OnClose closed or deleted the socket
    /// itself), the loop calls CloseEndedConnection. Set before the socket is opened.
    bool m_bCloseWhenEnded = false;
    /// Closes a socket whose connection has ended (the virtual Close); an endpoint that still
    /// has bytes to send to a peer that only closed its sending side may put the close off
    /// and close the socket itself once they are sent. Owner thread.
    virtual void CloseEndedConnection();
    /// Sends on other threads pass through it (see Close).
    socketlib::SendGate m_sendGate;

    /// Connects m_hSocket to the resolved address. The framework's notifying socket starts
    /// the connection and reports it through OnConnect; CSocket blocks instead.
    virtual BOOL ConnectHelper(const SOCKADDR* lpSockAddr, int nSockAddrLen);
    /// Starts the notifications of m_hSocket, once it is connected or listening, on the loop
    /// it was created for. FALSE (last error set) when the loop cannot watch it.
    BOOL StartNotifications();
    /// A debug build's check that `call` runs on the thread that owns the socket.
    void AssertOwnerThread(const char* call) const;

private:
    /// One receive or send call on m_hSocket, with the re-arming that it implies.
    int ReceiveOnce(void* lpBuf, int nBufLen, int nFlags);
    // send is the platform call, given the descriptor.
    template <typename SendCall>
    int SendOnce(SendCall send);
    // Registers m_hSocket with the calling thread's loop for lEvent.
    bool Register(long lEvent);
    // The loop's call once the close notification has been handled; context is the socket.
    static void CloseHandled(void* context);
    socketlib::platform::SocketRegistration* m_pRegistration = nullptr;
};
