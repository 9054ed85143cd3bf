// TCP hosts written as a host of the original design writes them: the umbrella header only,
// the design's types (BYTE* data, WORD data types, int error codes) and no override keyword.
// An override whose signature differs from the library's hook would declare a new function
// that the library never calls; built with -Woverloaded-virtual -Werror, that does not
// compile. The static_asserts pin each hook's exact type besides.

#include <socketlib/SocketLib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// Runs pred on the loop thread until it holds or a generous deadline passes.
template <class Pred>
bool WaitOn(socketlib::EventLoopThread& thread, Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!thread.Call(pred)) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Received {
    WORD wDataType;
    std::vector<BYTE> data;
};

// Makes a listening socket of the host's class on the loop thread, on a port of the
// system's choice on 127.0.0.1; null when it cannot listen.
template <class Server>
Server* StartServer(socketlib::EventLoopThread& thread, UINT& nPort)
{
    return thread.Call([&nPort] {
        Server* p = new Server;
        CString strAddress;
        if (!p->Create(0, SOCK_STREAM,
                       FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE,
                       "127.0.0.1") ||
            !p->Listen() || !p->GetSockName(strAddress, nPort)) {
            delete p;
            return static_cast<Server*>(NULL);
        }
        return p;
    });
}

// ---- Packet TCP ----------------------------------------------------------------------------

// A client class of the host's: the listener must send through its SendData.
class CPlayoutClient : public CTcpSocket2 {
public:
    CPlayoutClient() : m_nSendCalls(0), m_nReceiveCalls(0) {}

    virtual int SendData(DWORD dwDataLen, BYTE* pData)
    {
        ++m_nSendCalls;
        return CTcpSocket2::SendData(dwDataLen, pData);
    }
    virtual void OnReceive(int nErrorCode)
    {
        ++m_nReceiveCalls;
        CTcpSocket2::OnReceive(nErrorCode);
    }
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType)
    {
        m_received.push_back({wDataType, std::vector<BYTE>(pData, pData + dwDataLen)});
        return 1;
    }

    int m_nSendCalls;
    int m_nReceiveCalls;
    std::vector<Received> m_received;

    static_assert(
        std::is_same<decltype(&CTcpSocket2::SendData), int (CTcpSocket2::*)(DWORD, BYTE*)>::value,
        "SendData(DWORD, BYTE*)");
    static_assert(std::is_same<decltype(&CTcpSocket2::HandleData),
                               int (CTcpSocket2::*)(DWORD, BYTE*, WORD)>::value,
                  "HandleData(DWORD, BYTE*, WORD)");
    static_assert(
        std::is_same<decltype(&CTcpSocket2::OnReceive), void (CTcpSocket2::*)(int)>::value,
        "OnReceive(int)");
};

class CPlayoutServer : public CListenSocket2 {
public:
    CPlayoutServer() : m_nAcceptCalls(0) {}

    virtual void OnAccept(int nErrorCode)
    {
        (void)nErrorCode;
        CPlayoutClient* pClient = new CPlayoutClient;
        HandleAccept(pClient);
        if (pClient->m_hSocket == INVALID_SOCKET)
            delete pClient;
    }
    virtual void HandleAccept(CTcpSocket2* pClient)
    {
        ++m_nAcceptCalls;
        CListenSocket2::HandleAccept(pClient);
    }
    CPlayoutClient* FirstClient()
    {
        POSITION pos = m_listClients.GetHeadPosition();
        return pos ? static_cast<CPlayoutClient*>(m_listClients.GetNext(pos)) : NULL;
    }

    int m_nAcceptCalls;

    static_assert(std::is_same<decltype(&CListenSocket2::HandleAccept),
                               void (CListenSocket2::*)(CTcpSocket2*)>::value,
                  "HandleAccept(CTcpSocket2*)");
    static_assert(
        std::is_same<decltype(&CListenSocket2::OnAccept), void (CAsyncSocket::*)(int)>::value,
        "OnAccept(int)");
};

TEST(PacketTcpHost, TheListenerSendsThroughTheClientsSendData)
{
    socketlib::EventLoopThread serverThread, peerThread;
    UINT nPort = 0;
    CPlayoutServer* pServer = StartServer<CPlayoutServer>(serverThread, nPort);
    ASSERT_TRUE(pServer != NULL);
    // The peer: a plain CTcpSocket2 on a thread of its own, which records what arrives.
    CPlayoutClient* pPeer = peerThread.Call([nPort] {
        CPlayoutClient* p = new CPlayoutClient;
        if (!p->Create() || !p->Connect("127.0.0.1", nPort)) {
            delete p;
            return static_cast<CPlayoutClient*>(NULL);
        }
        return p;
    });
    ASSERT_TRUE(pPeer != NULL);
    ASSERT_TRUE(WaitOn(serverThread, [pServer] { return pServer->m_listClients.GetCount() == 1; }));

    // A split message to the one client, then a short one to all clients.
    static BYTE abFrame[3 * PACK_MAX_DATA + 10];
    for (DWORD i = 0; i < sizeof abFrame; ++i)
        abFrame[i] = static_cast<BYTE>(i * 7);
    BYTE abCue[4] = {'c', 'u', 'e', '1'};
    const int nTo = serverThread.Call(
        [pServer] { return pServer->SendDataTo(pServer->FirstClient(), sizeof abFrame, abFrame); });
    const int nAll = serverThread.Call(
        [pServer, &abCue] { return pServer->SendDataAllClient(sizeof abCue, abCue); });
    EXPECT_EQ(nTo, static_cast<int>(sizeof abFrame));
    EXPECT_EQ(nAll, 4);
    EXPECT_EQ(serverThread.Call([pServer] { return pServer->FirstClient()->m_nSendCalls; }), 2);
    EXPECT_EQ(serverThread.Call([pServer] { return pServer->m_nAcceptCalls; }), 1);

    ASSERT_TRUE(WaitOn(peerThread, [pPeer] { return pPeer->m_received.size() == 2; }));
    peerThread.Call([pPeer, &abCue] {
        EXPECT_EQ(pPeer->m_received[0].wDataType, 0);
        EXPECT_TRUE(pPeer->m_received[0].data ==
                    std::vector<BYTE>(abFrame, abFrame + sizeof abFrame));
        EXPECT_EQ(pPeer->m_received[1].wDataType, 0);
        EXPECT_TRUE(pPeer->m_received[1].data == std::vector<BYTE>(abCue, abCue + 4));
        EXPECT_GE(pPeer->m_nReceiveCalls, 2);
        delete pPeer;
    });
    serverThread.Call([pServer] { delete pServer; });
}

// ---- Framed TCP ----------------------------------------------------------------------------

class CCueConnection : public CTcpSocket {
public:
    // bAnswer: answer each message (the server's side).
    explicit CCueConnection(BOOL bAnswer) : CTcpSocket(0), m_bAnswer(bAnswer), m_nReceiveCalls(0) {}

    virtual void OnReceive(int nErrorCode)
    {
        ++m_nReceiveCalls;
        CTcpSocket::OnReceive(nErrorCode);
    }
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType)
    {
        m_received.push_back({wDataType, std::vector<BYTE>(pData, pData + dwDataLen)});
        // The answer: the message's own bytes, under the next data type.
        if (m_bAnswer)
            SendData(dwDataLen, pData, static_cast<WORD>(wDataType + 1));
        return 1;
    }

    BOOL m_bAnswer;
    int m_nReceiveCalls;
    std::vector<Received> m_received;

    static_assert(std::is_same<decltype(&CTcpSocket::HandleData),
                               int (CTcpSocket::*)(DWORD, BYTE*, WORD)>::value,
                  "HandleData(DWORD, BYTE*, WORD)");
};

class CCueServer : public CListenSocket {
public:
    virtual void OnAccept(int nErrorCode)
    {
        (void)nErrorCode;
        CCueConnection* pClient = new CCueConnection(TRUE);
        HandleAccept(pClient);
        if (pClient->m_hSocket == INVALID_SOCKET)
            delete pClient;
    }

    static_assert(std::is_same<decltype(&CListenSocket::HandleAccept),
                               void (CListenSocket::*)(CTcpSocket*)>::value,
                  "HandleAccept(CTcpSocket*)");
};

TEST(FramedTcpHost, MessagesReachTheOverriddenHooksBothWays)
{
    socketlib::EventLoopThread serverThread, clientThread;
    UINT nPort = 0;
    CCueServer* pServer = StartServer<CCueServer>(serverThread, nPort);
    ASSERT_TRUE(pServer != NULL);
    CCueConnection* pClient = clientThread.Call([nPort] {
        CCueConnection* p = new CCueConnection(FALSE);
        if (!p->Init(nPort, NULL, "127.0.0.1")) {
            delete p;
            return static_cast<CCueConnection*>(NULL);
        }
        return p;
    });
    ASSERT_TRUE(pClient != NULL);
    BYTE abCue[6] = {'t', 'a', 'k', 'e', ' ', '2'};
    EXPECT_EQ(
        clientThread.Call([pClient, &abCue] { return pClient->SendData(sizeof abCue, abCue, 40); }),
        6);

    // The server's connection answers under data type 41.
    ASSERT_TRUE(WaitOn(clientThread, [pClient] { return pClient->m_received.size() == 1; }));
    clientThread.Call([pClient, &abCue] {
        EXPECT_EQ(pClient->m_received[0].wDataType, 41);
        EXPECT_TRUE(pClient->m_received[0].data == std::vector<BYTE>(abCue, abCue + 6));
        EXPECT_GE(pClient->m_nReceiveCalls, 1);
        delete pClient;
    });
    serverThread.Call([pServer] {
        POSITION pos = pServer->m_listClients.GetHeadPosition();
        ASSERT_TRUE(pos != NULL);
        CCueConnection* pConnection =
            static_cast<CCueConnection*>(pServer->m_listClients.GetNext(pos));
        ASSERT_EQ(pConnection->m_received.size(), 1u);
        EXPECT_EQ(pConnection->m_received[0].wDataType, 40);
        delete pServer;
    });
}

}  // namespace
