#pragma once

/// @file
/// CUdpSocket, the framed multicast member.

#include <socketlib/platform/Types.h>
#include <socketlib/platform/Win32.h>
#include <socketlib/udp/UdpMode.h>
#include <socketlib/wire/FrameReader.h>
#include <socketlib/wire/InfoPack.h>

#include <memory>

namespace socketlib {
namespace detail {
class GroupCore;
}  // namespace detail
}  // namespace socketlib

/// Longest message that a framed multicast endpoint sends: the largest UDP payload over
/// IPv4. Each message travels as one datagram behind its header datagram.
constexpr DWORD UDP_MAX_DATAGRAM = 65507;

/// A framed member of one IPv4 multicast group: each message leaves as an 8-byte header
/// datagram followed by one datagram with the message. It owns its socket, its events, its
/// lock, its frame reader's buffer and, in the receiving modes, its receive thread, which
/// reads every datagram of the group (its own ones too in UDP_SEND_RECV) and calls
/// HandleData there.
///
/// Thread safety: Init, Close and destruction on host threads, one at a time; SendData from
/// any thread, but not while Init or Close runs (two at once may interleave their
/// datagrams). A hook may call Close or delete the endpoint; nothing else of the endpoint
/// may be used after deleting it. A host class that overrides a hook calls Close in its own
/// destructor: the base destructor's Close would come after the host's part of the object is
/// gone, while the receive thread may still be inside the hook. A debug build aborts when the
/// base destructor of a host class finds the receive thread still running. m_bStop is a plain
/// flag that the library reads and writes with the calls of Interlocked.h.
class SOCKETLIB_API CUdpSocket : protected socketlib::FrameReader {
public:
    CUdpSocket();
    virtual ~CUdpSocket();
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    /// Opens the endpoint on group dwGroupIP (network order) and port nPort (host order, its
    /// low 16 bits), as receiver, sender or both (nMode), on the interface with address
    /// dwLocalIP (network order; 0: the system's choice). An endpoint still open is closed
    /// first. 1 when open, 0 when not (an unknown mode included, and a receiving mode when
    /// the receive buffer could not be allocated).
    int Init(UINT nPort, DWORD dwGroupIP, int nMode, DWORD dwLocalIP);
    /// Stops the receive thread and waits for it to end, however silent the group, then
    /// releases the socket and the events. From a hook (on the receive thread) it does not
    /// wait: the thread ends when the hook returns, and a later Close, Init or the
    /// destructor on another thread waits for it. Any number of times.
    void Close();
    /// Sends one message to the group: 0 when the header was not sent (the endpoint is not
    /// open, or the message is longer than UDP_MAX_DATAGRAM and nothing was sent), otherwise
    /// the number of message bytes sent.
    int SendData(DWORD dwDataLen, const BYTE* pData, WORD wDataType);
    /// What this endpoint has delivered, sent and dropped since it was made, all openings
    /// together. Any thread.
    S_SOCKSTATS GetStats() const { return Counters().Snapshot(); }

    SOCKET m_socket;            ///< the group's socket; INVALID_SOCKET while closed
    BOOL m_bStop;               ///< set by Close; the receive thread ends when it sees it
    DWORD m_dwRecvThreadID;     ///< the receive thread's identifier
    HANDLE m_hRecvThread;       ///< the receive thread; null while there is none
    HANDLE m_hDoneEvent;        ///< set by the receive thread as its last act
    WSAEVENT m_hSendEvent;      ///< made in the sending modes; nothing signals it
    WSAEVENT m_hRecvEvent;      ///< made in the receiving modes; nothing signals it
    SOCKADDR_IN m_addrGroup;    ///< the group's address and port, where sends go
    SOCKADDR_IN m_addrFrom;     ///< sender of the latest datagram read (receive thread)
    CRITICAL_SECTION m_csLock;  ///< held while m_bStop is set

protected:
    /// Returns the header's wDataType. This class never calls it.
    virtual WORD HandlePackHeader(S_INFOPACK_ZN* pHead);
    /// Once for each complete frame, on the receive thread; pData lies in m_pRecvBuf and is
    /// valid only during the call. The result is ignored.
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType);

    /// The receive thread: Receive until m_bStop is set. pParam is the endpoint.
    static DWORD WINAPI ReceiveThread(LPVOID pParam);
    /// One receive step: one datagram read, every complete frame delivered.
    void Receive();

private:
    class Link;

    DWORD m_dwKernelDropsSeen = 0;  ///< receive thread: the socket's kernel drops counted so far
    /// Opens and releases the members above, and guards m_socket against Close while a send
    /// uses it.
    std::unique_ptr<socketlib::detail::GroupCore> m_pCore;
};
