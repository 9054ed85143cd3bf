#pragma once

/// @file
/// CListenSocket2, the packet TCP server.

#include <socketlib/platform/PtrList.h>
#include <socketlib/platform/Socket.h>
#include <socketlib/tcp/ClientLimits.h>
#include <socketlib/wire/SocketStats.h>

class CTcpSocket2;
namespace socketlib::detail {
class ClientList;
struct ClientWalk;
}  // namespace socketlib::detail

/// The server of the packet TCP family: the packet counterpart of CListenSocket. The host
/// opens it with Create and Listen, overrides OnAccept and there hands a new client object
/// (made with new) to HandleAccept. Every client accepted is listed, in order of acceptance,
/// and owned: the destructor deletes them all. The library deletes no client by itself before
/// that, so a host may keep pointers to its clients for the listener's whole life. A client
/// whose connection has ended stays listed in its place, but holds nothing of the connection:
/// its socket and buffers went when the connection ended (after its OnClose), and sends to it
/// fail at once, -1 a packet.
///
/// A listed client that is deleted otherwise (by its own handler, such as HandleData or
/// OnClose, or by the host, on the listener's thread) leaves the list as it goes: the others
/// keep their order, GetStats still counts what it did, and a SendDataAllClient or
/// RemoveClosedClients under way goes on with the clients after it. A client's send or
/// destructor that deletes the listener itself ends the walk there: the listener is not
/// touched again, and SendDataAllClient returns the result of the last send made. A host that holds no
/// pointer to its ended clients and wants memory to stay flat under any churn calls
/// RemoveClosedClients, for example from its OnAccept: it deletes every listed client that
/// has no socket left (its connection ended, or the host closed it). The library never calls
/// it itself. Belongs to the thread that created it; all its operations run there, and its
/// clients belong to that thread too.
class SOCKETLIB_API CListenSocket2 : public CSocket {
public:
    CListenSocket2();
    ~CListenSocket2() override;

    /// Accepts one pending connection into pClient and lists it; on failure pClient stays
    /// the caller's. A client that another listener lists is refused (WSAEINVAL); one listed
    /// here already (its connection ended) keeps its place.
    virtual void HandleAccept(CTcpSocket2* pClient);
    /// Sends to every listed client in order of acceptance through its virtual SendData
    /// (data type 0). To a client without a send queue, its packets and pauses complete
    /// before the next client's begin; queued clients pace their own packets, side by side.
    /// Returns the last client's result, 0 when none is listed.
    int SendDataAllClient(DWORD dwDataLen, BYTE* pData);
    /// Sends through the virtual SendData of the CTcpSocket2 that pClient points to.
    int SendDataTo(void* pClient, DWORD dwDataLen, BYTE* pData);

    /// Totals of the listed clients' counts, with the clients accepted, those whose
    /// connection has ended and the accepts that failed. The listener's thread (it walks the
    /// client list).
    S_SOCKSTATS GetStats() const;
    /// Deletes every listed client that has no socket left and takes it off the list; the
    /// others keep their order, and GetStats still counts the deleted ones. Returns how many
    /// were deleted. Pointers to those clients dangle afterwards: call it only when the host
    /// holds none.
    int RemoveClosedClients();
    /// Gives every listed client, and each client accepted from now on (in HandleAccept,
    /// before its first notification), a send queue of dwSendQueueBytes and the send and
    /// receive time limits given, as the client's SetSendQueue, SetSendTimeout and
    /// SetReceiveTimeout would; 0 turns each off. With a queue, SendDataAllClient and
    /// SendDataTo never block: each client has a queue of its own, and a client that stops
    /// reading drops its own messages and holds up no other. A host may still set one client's
    /// limits itself after HandleAccept. The listener's thread.
    void SetClientLimits(DWORD dwSendQueueBytes, DWORD dwSendTimeoutMs, DWORD dwReceiveTimeoutMs);

    /// Every client accepted (CTcpSocket2*), in order of acceptance; the listener owns them.
    /// Hosts read it; only the listener and its clients change it (a listed client takes
    /// its own entry out when it is deleted, so an entry a host removed would go twice).
    CPtrList m_listClients;

private:
    friend class socketlib::detail::ClientList;

    /// Accepts, and the counts of the clients that have left the list; written on the
    /// listener's thread.
    socketlib::StatsCounters m_counters;
    /// The walks over the list under way (sends to all, RemoveClosedClients), innermost first.
    socketlib::detail::ClientWalk* m_pWalks = nullptr;
    /// What SetClientLimits set, for each client accepted.
    socketlib::detail::ClientLimits m_clientLimits;
};
