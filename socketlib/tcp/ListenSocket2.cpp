/*
 * Keeps the packet listener's accepted clients by passing its list to ClientList with CTcpSocket2
 * as the entry type, so accepting, sending, counting and deleting follow one set of list rules.
 */
#include <socketlib/tcp/ListenSocket2.h>

#include <socketlib/tcp/ClientList.h>
#include <socketlib/tcp/TcpSocket2.h>

CListenSocket2::CListenSocket2() : m_listClients(10) {}

// The deletion runs in the destructor's body because the list and the walk pointer it uses are
// members, destroyed only after the body ends.
CListenSocket2::~CListenSocket2() { socketlib::detail::ClientList::DeleteAll<CTcpSocket2>(*this); }

void CListenSocket2::HandleAccept(CTcpSocket2* pClient)
{
    m_clientLimits.ApplyTo(*pClient);
    socketlib::detail::ClientList::Accept(*this, pClient);
}

S_SOCKSTATS CListenSocket2::GetStats() const
{
    AssertOwnerThread("CListenSocket2::GetStats");
    return socketlib::detail::ClientList::Sum<CTcpSocket2>(*this);
}

int CListenSocket2::SendDataAllClient(DWORD dwDataLen, BYTE* pData)
{
    // Each result overwrites the one before: sends that return 8, -1 and 8 give 8.
    return socketlib::detail::ClientList::SendToEach<CTcpSocket2>(
        *this, [&](CTcpSocket2& client) { return client.SendData(dwDataLen, pData); });
}

int CListenSocket2::SendDataTo(void* pClient, DWORD dwDataLen, BYTE* pData)
{
    return static_cast<CTcpSocket2*>(pClient)->SendData(dwDataLen, pData);
}

int CListenSocket2::RemoveClosedClients()
{
    return socketlib::detail::ClientList::DeleteEnded<CTcpSocket2>(*this);
}

void CListenSocket2::SetClientLimits(DWORD dwSendQueueBytes, DWORD dwSendTimeoutMs,
                                     DWORD dwReceiveTimeoutMs)
{
    AssertOwnerThread("CListenSocket2::SetClientLimits");
    m_clientLimits = {dwSendQueueBytes, dwSendTimeoutMs, dwReceiveTimeoutMs, true};
    m_clientLimits.ApplyToEach<CTcpSocket2>(m_listClients);
}
