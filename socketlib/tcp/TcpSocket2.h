#pragma once

/// @file
/// CTcpSocket2, the packet TCP connection.

#include <socketlib/platform/PtrList.h>
#include <socketlib/platform/Socket.h>
#include <socketlib/wire/PacketStreamReader.h>

#include <atomic>
#include <memory>

class CListenSocket2;
namespace socketlib::detail {
class ClientList;
class StreamControl;
}  // namespace socketlib::detail

/// A packet TCP connection: each message is cut into packets of at most 3000 bytes, each with
/// the 16-byte packet header, and split messages are put back together on receipt. The host
/// opens it with Create and Connect, or gets it connected from CListenSocket2::HandleAccept.
/// It owns its socket, its 96000-byte receive buffer and any reassembly buffer, and belongs
/// to the thread that created or accepted its socket: OnReceive and HandleData run there.
/// The sends run on the caller's thread and block it (one message at a time per connection,
/// since a receiver cannot tell apart the packets of two messages sent at once).
///
/// While it holds no bytes between reads, the receive buffer is back in its thread's cache
/// and m_pRecvBuf is null, as it is from construction to the first read; each read takes
/// one again, and HandleData always sees it.
///
/// Limits, all off (0) by default, which keeps the behaviour above. A send queue
/// (SetSendQueue) makes sends return at once, from any number of threads: all of a
/// message's packets are queued whole and written by the socket's own thread as the
/// connection takes it, the 5 ms pause after each full packet kept by a timer there, so one
/// connection's pauses delay no other; a message that does not fit is dropped whole. A send
/// time limit (SetSendTimeout) ends a connection whose sends make no progress for that long,
/// a receive time limit (SetReceiveTimeout) one that holds part of a packet or of a split
/// message and gets no byte for that long: the socket is closed, and OnClose runs once, on
/// the socket's thread, with WSAETIMEDOUT. A connect time limit (SetConnectTimeout) bounds
/// Connect.
///
/// When the peer closes or resets the connection, OnClose is called as usual; once it has
/// returned without closing or deleting the socket, the connection is closed: its descriptor,
/// the receive buffer and any reassembly buffer are given back, and nothing of the connection
/// but the object stays. Later sends fail at once, each packet counting -1 and with no pause
/// between them; a send under way on another thread fails then too. Close by the host gives
/// back the same. The object stays usable: Create and Connect open it again. Deleting a
/// connection that a listener accepted (on its thread) takes it off the listener's list.
/// With a send queue, a peer that only ended its sending side still gets what the queue
/// holds when its close has been handled: the socket is closed once that has been written,
/// or when the connection fails or the send time limit ends it. Sends meanwhile are dropped,
/// and no second OnClose comes.
///
/// The packet reader's limit is the host's to set here:
/// socketlib::PacketStreamReader::SetMaxMessageLength (64 MiB by default) and its Get form.
class SOCKETLIB_API CTcpSocket2 : public CSocket, protected socketlib::PacketStreamReader {
public:
    CTcpSocket2();
    ~CTcpSocket2() override;

    /// Releases the socket, the receive buffer and any reassembly buffer; the receive buffer
    /// is taken again at the first read once the socket is opened again.
    void Close() override;
    void OnReceive(int nErrorCode) override;
    /// Called once for each complete message, on the socket's thread; pData is valid during
    /// the call only. The result is ignored.
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType);
    /// The whole-message send with data type 0; CListenSocket2 sends through it, so a host's
    /// override (with this exact signature) is used there too.
    virtual int SendData(DWORD dwDataLen, BYTE* pData);
    /// The whole-message send: packets of 2984 data bytes and a short last one, with a 5 ms
    /// pause after every full packet. Returns the data bytes sent (a failed packet counts
    /// -1), 0 for a message longer than PACK_MAX_MESSAGE.
    int SendDataEx(DWORD dwDataLen, const BYTE* pData, WORD wDataType);
    /// One packet with the header fields given; more than one packet's worth of data goes to
    /// SendDataEx. A null pData sends zeros.
    int SendData2(DWORD dwDataLen, const BYTE* pData, WORD wDataType, BYTE bySplit, WORD wPackCount,
                  WORD wPackIndex);
    /// What this connection has delivered, sent and dropped. Any thread.
    S_SOCKSTATS GetStats() const { return Counters().Snapshot(); }

    using socketlib::PacketStreamReader::GetMaxMessageLength;
    using socketlib::PacketStreamReader::SetMaxMessageLength;

    /// Queued sends (dwMaxBytes != 0): at most dwMaxBytes of packets, headers included, wait
    /// in the queue; a message whose packets would pass that is dropped whole and counted
    /// (ullQueueDropped), and its send returns -1. A queued send returns what it would have
    /// returned had the message gone out whole. 0 (the default): sends block their caller.
    /// Best set before the first send.
    void SetSendQueue(DWORD dwMaxBytes);
    /// Bytes queued now, what has been written of the first message excluded. Any thread.
    DWORD GetSendQueueBytes() const;
    /// Sends that make no progress for dwMilliseconds (no byte taken by the connection, or,
    /// queued, a queue that has not moved; its own pauses excepted) end the connection
    /// (ullSendStalled). 0: no limit.
    void SetSendTimeout(DWORD dwMilliseconds);
    /// A connection that holds part of a packet or of a split message and gets no byte for
    /// dwMilliseconds is ended (ullReceiveStalled); one that holds nothing stays. 0: no limit.
    void SetReceiveTimeout(DWORD dwMilliseconds);
    /// A Connect that has not connected after dwMilliseconds fails with WSAETIMEDOUT; as
    /// after any failed Connect the socket stays open for the host to Close, and Create and
    /// Connect then work again. 0: no limit.
    void SetConnectTimeout(DWORD dwMilliseconds);
    /// Writes what the send queue holds, then calls OnSend (not while the connection is
    /// closing: see the class comment).
    void OnWritable(int nErrorCode) override;

protected:
    BOOL ConnectHelper(const SOCKADDR* lpSockAddr, int nSockAddrLen) override;
    /// Closes the ended connection now, or, when the peer only closed its sending side and
    /// the send queue still holds messages, once they are written.
    void CloseEndedConnection() override;
    /// The pause after each full packet of a split message sent blocking (5 ms), left out
    /// once there is no socket to send on. Tests override it to observe the pacing without
    /// timing it. Queued sends pause by a timer instead.
    virtual void AfterFullPacket();

private:
    class Link;
    class Collector;
    friend class socketlib::detail::ClientList;
    /// A send in queued mode: write(transport) lays the packets out as the writer sends them.
    template <class WriteFn>
    int QueuePackets(DWORD dwWireBytes, DWORD dwDataLen, WriteFn write);

    /// The send queue and the time limits, made at the first send or the first limit set
    /// (Control), so that a connection that never sends holds none; then kept until the
    /// destructor deletes it.
    std::atomic<socketlib::detail::StreamControl*> m_pControl{nullptr};
    socketlib::detail::StreamControl& Control();
    /// Null until Control made it.
    socketlib::detail::StreamControl* FoundControl() const;
    /// The listener whose list holds it, and its place there; null while it is not listed.
    /// The destructor takes it off.
    CListenSocket2* m_pListener = nullptr;
    POSITION m_posListed = nullptr;

    /// Set while OnReceive runs: the destructor marks it, so a handler may delete its socket.
    bool* m_pDestroyed = nullptr;
    /// A handler closed the socket: the reader's buffers go once OnReceive is done with them.
    bool m_bReleasePending = false;
};
