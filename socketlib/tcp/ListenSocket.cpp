/*
 * Runs a listener's accepted clients by passing its list to ClientList, with CTcpSocket as the
 * type that each untyped list entry is cast back to.
 */
#include <socketlib/tcp/ListenSocket.h>

#include <socketlib/tcp/ClientList.h>
#include <socketlib/tcp/TcpSocket.h>

CListenSocket::CListenSocket() : m_listClients(10) {}

CListenSocket::~CListenSocket() { socketlib::detail::ClientList::DeleteAll<CTcpSocket>(*this); }

void CListenSocket::HandleAccept(CTcpSocket* pClient)
{
    // The limits go in before the accept, so they already hold when the accepted connection gets
    // its first notification.
    m_clientLimits.ApplyTo(*pClient);
    socketlib::detail::ClientList::Accept(*this, pClient);
}

S_SOCKSTATS CListenSocket::GetStats() const
{
    AssertOwnerThread("CListenSocket::GetStats");
    return socketlib::detail::ClientList::Sum<CTcpSocket>(*this);
}

int CListenSocket::SendDataAllClient(DWORD dwDataLen, const BYTE* pData)
{
    return socketlib::detail::ClientList::SendToEach<CTcpSocket>(
        *this, [&](CTcpSocket& client) { return client.SendData(dwDataLen, pData, 0); });
}

int CListenSocket::SendDataTo(void* pClient, DWORD dwDataLen, const BYTE* pData)
{
    return static_cast<CTcpSocket*>(pClient)->SendData(dwDataLen, pData, 0);
}

int CListenSocket::RemoveClosedClients()
{
    return socketlib::detail::ClientList::DeleteEnded<CTcpSocket>(*this);
}

void CListenSocket::SetClientLimits(DWORD dwSendQueueBytes, DWORD dwSendTimeoutMs,
                                    DWORD dwReceiveTimeoutMs)
{
    AssertOwnerThread("CListenSocket::SetClientLimits");
    // The final true is what makes ApplyTo act, so limits of 0, 0, 0 still reach the listed
    // clients and replace earlier ones.
    m_clientLimits = {dwSendQueueBytes, dwSendTimeoutMs, dwReceiveTimeoutMs, true};
    m_clientLimits.ApplyToEach<CTcpSocket>(m_listClients);
}
