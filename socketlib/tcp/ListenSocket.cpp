#include <socketlib/tcp/ListenSocket.h>

#include <socketlib/tcp/TcpSocket.h>

CListenSocket::CListenSocket() : m_listClients(10) {}

CListenSocket::~CListenSocket()
{
    POSITION pos = m_listClients.GetHeadPosition();
    while (pos)
        delete static_cast<CTcpSocket*>(m_listClients.GetNext(pos));
    m_listClients.RemoveAll();
}

void CListenSocket::HandleAccept(CTcpSocket* pClient)
{
    if (Accept(*pClient, nullptr, nullptr))
        m_listClients.AddTail(pClient);
}

int CListenSocket::SendDataAllClient(DWORD dwDataLen, const BYTE* pData)
{
    int result = 0;
    POSITION pos = m_listClients.GetHeadPosition();
    while (pos) {
        auto* client = static_cast<CTcpSocket*>(m_listClients.GetNext(pos));
        if (client)
            result = client->SendData(dwDataLen, pData, 0);
    }
    return result;
}

int CListenSocket::SendDataTo(void* pClient, DWORD dwDataLen, const BYTE* pData)
{
    return static_cast<CTcpSocket*>(pClient)->SendData(dwDataLen, pData, 0);
}
