#pragma once

#include <socketlib/platform/PtrList.h>
#include <socketlib/platform/Socket.h>
#include <socketlib/wire/SocketStats.h>

class CTcpSocket2;

// The server of the packet TCP family: the packet counterpart of CListenSocket. The host
// opens it with Create and Listen, overrides OnAccept and there hands a new client object
// (made with new) to HandleAccept. Every client accepted is listed, in order of acceptance,
// and owned: the destructor deletes them all, and no client is ever taken off the list.
// Belongs to the thread that created it; all its operations run there.
class SOCKETLIB_API CListenSocket2 : public CSocket {
public:
    CListenSocket2();
    ~CListenSocket2() override;

    // Accepts one pending connection into pClient and lists it; on failure pClient stays
    // the caller's.
    virtual void HandleAccept(CTcpSocket2* pClient);
    // Sends to every listed client in order of acceptance through its virtual SendData
    // (data type 0), each client's packets and pauses complete before the next begins.
    // Returns the last client's result, 0 when none is listed.
    int SendDataAllClient(DWORD dwDataLen, BYTE* pData);
    // Sends through the virtual SendData of the CTcpSocket2 that pClient points to.
    int SendDataTo(void* pClient, DWORD dwDataLen, BYTE* pData);

    // Totals of the listed clients' counts, with the clients accepted, those whose
    // connection has ended and the accepts that failed. The listener's thread (it walks the
    // client list).
    S_SOCKSTATS GetStats() const;

    CPtrList m_listClients;

private:
    socketlib::StatsCounters m_counters;  // accepts; written on the listener's thread
};
