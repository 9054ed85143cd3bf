#pragma once

/// @file
/// CUdpSocket2, the packet multicast member.

#include <socketlib/platform/Types.h>
#include <socketlib/platform/Win32.h>
#include <socketlib/udp/UdpMode.h>
#include <socketlib/wire/InfoPack.h>
#include <socketlib/wire/SocketStats.h>

#include <memory>

namespace socketlib {
namespace detail {
struct UdpSocket2Access;
}  // namespace detail
}  // namespace socketlib

/// A packet member of one IPv4 multicast group: every datagram is one packet (a 16-byte
/// header and at most PACK_MAX_DATA bytes); messages too long for one packet are cut into
/// numbered packets and put together again on receipt. It owns its socket, its event, its
/// receive buffer and, in the receiving modes, its receive thread, which checks every
/// datagram, reassembles split messages and calls HandlePackHeader and HandleData there.
/// The host owns the send thread and m_pSendBuf: it creates the thread suspended, running
/// SendThread with the endpoint, with its handle in m_hSendThread; after Close it resumes
/// the thread once, waits for it, closes its handle and frees m_pSendBuf.
///
/// Thread safety: Init, Close and destruction on host threads, one at a time; SendData,
/// SendDataEx and StartSendData from any thread, also while Close runs but not during Init
/// (the packets of two messages sent at once interleave, which receivers cannot sort out). A hook
/// may call Close or delete the endpoint; nothing else of the endpoint may be used after
/// deleting it. A host class that overrides a hook calls Close in its own destructor: the
/// base destructor's Close would come after the host's part of the object is gone, while the
/// receive thread may still be inside the hook. A debug build aborts when the base destructor
/// of a host class finds the receive thread still running.
///
/// m_bStop, m_bReceive, m_bSendPending and m_dwTotalSent are plain 32-bit values that
/// threads share: the library reads and writes them with the calls of Interlocked.h, and a
/// host that touches them while the endpoint's threads run does the same.
class SOCKETLIB_API CUdpSocket2 {
public:
    CUdpSocket2();
    virtual ~CUdpSocket2();
    CUdpSocket2(const CUdpSocket2&) = delete;
    CUdpSocket2& operator=(const CUdpSocket2&) = delete;

    /// Opens the endpoint on group dwGroupIP (network order) and port nPort (host order, its
    /// low 16 bits), as receiver, sender or both (nMode), on the interface with address
    /// dwLocalIP (network order; 0: the system's choice). An endpoint still open is closed
    /// first. 1 when open, 0 when not (an unknown mode included).
    int Init(UINT nPort, DWORD dwGroupIP, int nMode, DWORD dwLocalIP);
    /// Stops the receive thread and waits for it to end, however silent the group, then
    /// releases the socket, the event and the receive buffer; ends a repetition of SendData
    /// and wakes the send thread, which then ends. From a hook (on the receive thread) it
    /// does not wait: the thread ends when the hook returns, and a later Close, Init or the
    /// destructor on another thread waits for it. Any number of times.
    void Close();

    /// Sends one packet with the header fields given; a message that does not fit one packet
    /// goes to SendDataEx and the fields are not used. Returns the data bytes sent, 0 for a
    /// length of PACK_SEND_LIMIT or more, or SOCKET_ERROR when the packet could not be sent
    /// before the endpoint was closed or within 3000 ms of repetitions.
    int SendData(DWORD dwDataLen, const BYTE* pData, WORD wDataType, BYTE bySplit, WORD wPackCount,
                 WORD wPackIndex);
    /// Sends a whole message as packets; the sum of the packets' results, or 0 when the
    /// message is longer than PACK_MAX_MESSAGE or the endpoint was closed while it was cut.
    int SendDataEx(DWORD dwDataLen, const BYTE* pData, WORD wDataType);
    /// Copies the message into m_pSendBuf for the send thread and wakes it: 1. While an
    /// earlier message is being sent, waits until that send is done. While an earlier message
    /// waits and no send thread takes it (none was started, or it has ended), waits at most
    /// 3000 ms and then refuses this one: 0, nothing copied. Also 0 once Close has run, and
    /// while m_pSendBuf is null (the host has set no send buffer yet). An empty message is
    /// done once the slot is free: 1, nothing sent, and the slot stays empty.
    int StartSendData(DWORD dwDataLen, const BYTE* pData, WORD wDataType);
    /// What this endpoint has delivered, sent and dropped since it was made, all openings
    /// together. Any thread.
    S_SOCKSTATS GetStats() const { return m_counters.Snapshot(); }
    /// Largest message delivered (64 MiB unless set; PACK_MAX_MESSAGE takes every message):
    /// a longer one is dropped and counted in ullFrameTooLong. Any thread, open or not; the
    /// receive thread takes it from the next datagram on.
    void SetMaxMessageLength(DWORD dwMaxLen);
    /// The limit that SetMaxMessageLength set. Any thread.
    DWORD GetMaxMessageLength() const;

    BYTE* m_pSendBuf;     ///< host: holds the message handed to the send thread
    SOCKET m_socket;      ///< the group's socket; INVALID_SOCKET while closed
    BOOL m_bStop;         ///< set by Close, cleared by Init
    BOOL m_bReceive;      ///< host: while 0 the receive thread reads nothing
    BOOL m_bSendPending;  ///< a message waits in the hand-over slot
    /// @name The rest of the hand-over slot, written and read under the endpoint's own lock
    ///@{
    DWORD m_dwSendLen;  ///< the message's length
    BYTE* m_pSendData;  ///< the message: m_pSendBuf
    WORD m_wSendType;   ///< the message's data type
    ///@}
    DWORD m_dwRecvThreadID;  ///< the receive thread's identifier
    DWORD m_dwSendThreadID;  ///< host: the send thread's identifier
    HANDLE m_hRecvThread;    ///< the receive thread; null while there is none
    HANDLE m_hSendThread;    ///< host: the send thread
    WSAEVENT m_hEvent;  ///< made by Init; a blocking send completes at once, so none waits on it
    SOCKADDR_IN m_addrGroup;  ///< the group's address and port, where sends go
    SOCKADDR_IN m_addrFrom;   ///< sender of the latest datagram read (receive thread)
    BYTE* m_pRecvBuf;         ///< PACK_MAX_SIZE bytes; not in UDP_SEND_ONLY
    DWORD m_dwTotalSent;      ///< host: what the send thread has sent, modulo 2^32

protected:
    /// Called once per message, right before HandleData, with the header of its single or
    /// last packet in place at the front of m_pRecvBuf (the packet's data lies behind it);
    /// its result becomes HandleData's wDataType. Returns the header's wDataType.
    virtual WORD HandlePackHeader(S_INFOPACK_ZN* pHead);
    /// Once for each complete message, on the receive thread; pData is valid only during
    /// the call. The result is ignored.
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType);

    /// The receive thread; pParam is the endpoint.
    static DWORD WINAPI ReceiveThread(LPVOID pParam);
    /// The send thread that the host creates; pParam is the endpoint. Sends each message
    /// handed over until m_bStop is set.
    static DWORD WINAPI SendThread(LPVOID pParam);

private:
    class Link;
    class Impl;
    friend struct socketlib::detail::UdpSocket2Access;  ///< the test seams

    bool SlotHoldsMessage() const;

    socketlib::StatsCounters m_counters;
    /// The multicast core, which opens and releases the members above and guards m_socket
    /// against Close while a send uses it; the hand-over slot is guarded by the core's lock.
    std::unique_ptr<Impl> m_pImpl;
};
