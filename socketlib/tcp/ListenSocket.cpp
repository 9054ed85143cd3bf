/*
 * Lists accepted clients and owns them from then on: sends and totals walk the list, and the
 * destructor or RemoveClosedClients deletes them.
 */
#include <socketlib/tcp/ListenSocket.h>

#include <socketlib/tcp/ClientList.h>
#include <socketlib/tcp/TcpSocket.h>

CListenSocket::CListenSocket() : m_listClients(10) {}

CListenSocket::~CListenSocket() { socketlib::detail::DeleteClients<CTcpSocket>(m_listClients); }

void CListenSocket::HandleAccept(CTcpSocket* pClient)
{
    // After a failed accept pClient is neither listed nor deleted, so it stays the caller's.
    socketlib::detail::AcceptAndList(*this, pClient, m_listClients, m_counters);
}

S_SOCKSTATS CListenSocket::GetStats() const
{
    AssertOwnerThread("CListenSocket::GetStats");
    return socketlib::detail::SumClientStats<CTcpSocket>(m_listClients, m_counters);
}

int CListenSocket::SendDataAllClient(DWORD dwDataLen, const BYTE* pData)
{
    return socketlib::detail::SendToEach<CTcpSocket>(
        m_listClients, [&](CTcpSocket& client) { return client.SendData(dwDataLen, pData, 0); });
}

int CListenSocket::SendDataTo(void* pClient, DWORD dwDataLen, const BYTE* pData)
{
    // The cast is unchecked: pClient must be a non-null CTcpSocket pointer, listed or not.
    return static_cast<CTcpSocket*>(pClient)->SendData(dwDataLen, pData, 0);
}

int CListenSocket::RemoveClosedClients()
{
    return socketlib::detail::DeleteEndedClients<CTcpSocket>(m_listClients, m_counters);
}
