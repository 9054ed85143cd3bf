/*
 * Owns the CTcpSocket2 clients it accepts through a list of untyped pointers, so each list helper
 * is given the client type to cast back to.
 */
#include <socketlib/tcp/ListenSocket2.h>

#include <socketlib/tcp/ClientList.h>
#include <socketlib/tcp/TcpSocket2.h>

CListenSocket2::CListenSocket2() : m_listClients(10) {}

CListenSocket2::~CListenSocket2() { socketlib::detail::DeleteClients<CTcpSocket2>(m_listClients); }

void CListenSocket2::HandleAccept(CTcpSocket2* pClient)
{
    socketlib::detail::AcceptAndList(*this, pClient, m_listClients, m_counters);
}

S_SOCKSTATS CListenSocket2::GetStats() const
{
    AssertOwnerThread("CListenSocket2::GetStats");
    return socketlib::detail::SumClientStats<CTcpSocket2>(m_listClients, m_counters);
}

int CListenSocket2::SendDataAllClient(DWORD dwDataLen, BYTE* pData)
{
    // If two clients return -1 and then 20, the result is 20: an earlier failure does not show.
    return socketlib::detail::SendToEach<CTcpSocket2>(
        m_listClients, [&](CTcpSocket2& client) { return client.SendData(dwDataLen, pData); });
}

int CListenSocket2::SendDataTo(void* pClient, DWORD dwDataLen, BYTE* pData)
{
    return static_cast<CTcpSocket2*>(pClient)->SendData(dwDataLen, pData);
}

int CListenSocket2::RemoveClosedClients()
{
    // Pointers to the deleted clients must not reach SendDataTo afterwards.
    return socketlib::detail::DeleteEndedClients<CTcpSocket2>(m_listClients, m_counters);
}
