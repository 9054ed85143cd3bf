#pragma once

/// @file
/// CTcpSocket, the framed TCP connection.

#include <socketlib/platform/PtrList.h>
#include <socketlib/platform/Socket.h>
#include <socketlib/wire/FrameReader.h>

#include <atomic>
#include <memory>

class CListenSocket;
namespace socketlib::detail {
class ClientList;
class StreamControl;
}  // namespace socketlib::detail

/// A framed TCP connection: each message travels as one frame (an 8-byte header, then the
/// message). One object is a client (Init connects it), a listening socket (Init binds and
/// listens; accepting is the host's subclass's business) or a connection accepted by a
/// CListenSocket. It owns its socket and its frame reader's buffer and belongs to the thread
/// that created or accepted its socket: OnReceive and HandleData run there, through that
/// thread's loop. SendData may be called from any thread, one call at a time; with a send
/// queue, from several threads at once.
///
/// Limits, all off (0) by default, which keeps the behaviour above. A send queue
/// (SetSendQueue) makes sends return at once: each frame is queued whole and written by the
/// socket's own thread as the connection takes it, and a frame that does not fit is dropped
/// whole. A send time limit (SetSendTimeout) ends a connection whose sends make no progress
/// for that long, a receive time limit (SetReceiveTimeout) one that holds part of a frame
/// and gets no byte for that long: the socket is closed, and OnClose runs once, on the
/// socket's thread, with WSAETIMEDOUT. A connect time limit (SetConnectTimeout) bounds Init.
///
/// While it holds no bytes between reads, the reader's buffer is back in its thread's cache
/// and m_pRecvBuf is null, as it is from construction to the first read; each read takes
/// one again, and HandleData always sees it.
///
/// When the peer closes or resets the connection, OnClose is called as usual; once it has
/// returned without closing or deleting the socket, the connection is closed: its descriptor
/// and the reader's buffer (whatever it had grown to) are given back, and nothing of the
/// connection but the object stays. Later sends fail at once (SendData returns 0); a send
/// under way on another thread fails then too. Close by the host gives back the same.
/// The object stays usable: Init opens it again. Deleting a connection that a listener
/// accepted (on its thread) takes it off the listener's list.
/// With a send queue, a peer that only ended its sending side still gets what the queue
/// holds when its close has been handled: the socket is closed once that has been written,
/// or when the connection fails or the send time limit ends it. Sends meanwhile are dropped,
/// and no second OnClose comes.
///
/// The frame reader's limits are the host's to set here:
/// socketlib::FrameReader::SetMaxFrameLength (64 MiB by default),
/// socketlib::FrameReader::SetMaxKeptBuffer (16 MiB by default) and their Get forms.
class SOCKETLIB_API CTcpSocket : public CSocket, protected socketlib::FrameReader {
public:
    /// A connection with no socket yet: a client, or with bServer nonzero a listening
    /// socket (see Create and Init).
    explicit CTcpSocket(int bServer = 0);
    ~CTcpSocket() override;

    /// Listening socket: bound to nPort and lpszLocalAddr (null: any). Client: both arguments
    /// are ignored and the system picks the local port and address. 1 created, 0 failed.
    int Create(UINT nPort, LPCTSTR lpszLocalAddr);
    /// Creates the socket if there is none, then listens (the system's largest backlog,
    /// SOMAXCONN) or connects to lpszRemoteAddr:nPort, blocking until connected or failed.
    /// 1 on success; on failure the socket is closed and 0 returned, and Init may be called
    /// again.
    int Init(UINT nPort, LPCTSTR lpszLocalAddr, LPCTSTR lpszRemoteAddr);
    /// Sends one frame. 0 when the header was not sent, otherwise the message bytes sent.
    /// Blocking (no queue): returns once the frame is sent or the send has failed; a send cut
    /// short by the send time limit returns the bytes sent by then, and the connection ends.
    /// Queued: returns at once, with dwDataLen when the frame was queued, 0 when it was
    /// dropped.
    int SendData(DWORD dwDataLen, const BYTE* pData, WORD wDataType);

    /// Queued sends (dwMaxBytes != 0): at most dwMaxBytes of frames, headers included, wait
    /// in the queue; a frame that would pass that is dropped whole and counted
    /// (ullQueueDropped), so the queue must be at least the longest frame. 0 (the default):
    /// sends block their caller. Best set before the first send.
    void SetSendQueue(DWORD dwMaxBytes);
    /// Bytes queued now, what has been written of the first frame excluded. Any thread.
    DWORD GetSendQueueBytes() const;
    /// Sends that make no progress for dwMilliseconds (no byte taken by the connection, or,
    /// queued, a queue that has not moved) end the connection (ullSendStalled). 0: no limit.
    void SetSendTimeout(DWORD dwMilliseconds);
    /// A connection that holds part of a frame and gets no byte for dwMilliseconds is ended
    /// (ullReceiveStalled); one that holds nothing stays, however long. 0: no limit.
    void SetReceiveTimeout(DWORD dwMilliseconds);
    /// A client's Init that has not connected after dwMilliseconds fails with WSAETIMEDOUT.
    /// 0: no limit.
    void SetConnectTimeout(DWORD dwMilliseconds);
    /// What this connection has delivered, sent and dropped. Any thread.
    S_SOCKSTATS GetStats() const { return Counters().Snapshot(); }

    /// Releases the socket and the frame reader's buffer; the buffer is taken again at the
    /// first read once the socket is opened again.
    void Close() override;
    void OnReceive(int nErrorCode) override;
    /// Writes what the send queue holds, then calls OnSend (not while the connection is
    /// closing: see the class comment).
    void OnWritable(int nErrorCode) override;
    /// Called once for each complete message, on the socket's thread; pData is valid during
    /// the call only. The result is ignored.
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType);

    using socketlib::FrameReader::GetMaxFrameLength;
    using socketlib::FrameReader::GetMaxKeptBuffer;
    using socketlib::FrameReader::SetMaxFrameLength;
    using socketlib::FrameReader::SetMaxKeptBuffer;

    /// Nonzero: Create and Init make a listening socket rather than a client.
    int m_bServer;

protected:
    BOOL ConnectHelper(const SOCKADDR* lpSockAddr, int nSockAddrLen) override;
    /// Closes the ended connection now, or, when the peer only closed its sending side and
    /// the send queue still holds messages, once they are written.
    void CloseEndedConnection() override;

private:
    class Link;
    class Collector;
    friend class socketlib::detail::ClientList;
    int QueueFrame(DWORD dwDataLen, const BYTE* pData, WORD wDataType);

    /// The send queue and the time limits, made at the first send or the first limit set
    /// (Control), so that a connection that never sends holds none; then kept until the
    /// destructor deletes it.
    std::atomic<socketlib::detail::StreamControl*> m_pControl{nullptr};
    socketlib::detail::StreamControl& Control();
    /// Null until Control made it.
    socketlib::detail::StreamControl* FoundControl() const;
    /// The listener whose list holds it, and its place there; null while it is not listed.
    /// The destructor takes it off.
    CListenSocket* m_pListener = nullptr;
    POSITION m_posListed = nullptr;
    /// Set while OnReceive runs: the destructor marks it, so a handler may delete its socket.
    bool* m_pDestroyed = nullptr;
    /// A handler closed the socket: the reader's buffers go once OnReceive is done with them.
    bool m_bReleasePending = false;
};
