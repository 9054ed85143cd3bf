#include <socketlib/tcp/ListenSocket.h>

#include <socketlib/tcp/ClientList.h>
#include <socketlib/tcp/TcpSocket.h>

CListenSocket::CListenSocket() : m_listClients(10) {}

CListenSocket::~CListenSocket() { socketlib::detail::DeleteClients<CTcpSocket>(m_listClients); }

void CListenSocket::HandleAccept(CTcpSocket* pClient)
{
    if (Accept(*pClient, nullptr, nullptr))
        m_listClients.AddTail(pClient);
}

int CListenSocket::SendDataAllClient(DWORD dwDataLen, const BYTE* pData)
{
    return socketlib::detail::SendToEach<CTcpSocket>(
        m_listClients, [&](CTcpSocket& client) { return client.SendData(dwDataLen, pData, 0); });
}

int CListenSocket::SendDataTo(void* pClient, DWORD dwDataLen, const BYTE* pData)
{
    return static_cast<CTcpSocket*>(pClient)->SendData(dwDataLen, pData, 0);
}
