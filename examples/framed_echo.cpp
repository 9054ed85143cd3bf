// A framed echo server and client, the smallest complete host of the library.
//
//   framed_echo server PORT          answers every message with the same bytes and type
//   framed_echo client HOST PORT     sends a few messages and prints the answers
//
// Each side derives from the library's endpoint classes, overrides HandleData (and, on the
// server, OnAccept), and runs its thread's notification loop.

#include <socketlib/SocketLib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One accepted connection: echoes each message back on the loop thread.
class EchoConnection : public CTcpSocket {
public:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        SendData(dwDataLen, pData, wDataType);
        return 1;
    }
    void OnClose(int) override { std::printf("client left\n"); }
};

// The server: a listening socket that hands each pending connection to a new
// EchoConnection, which it then owns.
class EchoServer : public CListenSocket {
public:
    void OnAccept(int) override
    {
        auto* client = new EchoConnection;
        HandleAccept(client);
        if (client->m_hSocket == INVALID_SOCKET)
            delete client;  // not accepted: still ours
        else
            std::printf("client %d accepted\n", m_listClients.GetCount());
    }
};

// The client: prints every answer and stops the loop after the last one.
class EchoClient : public CTcpSocket {
public:
    explicit EchoClient(int expected) : m_expected(expected) {}
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        std::printf("answer: type %u, %u bytes: %.*s\n", unsigned(wDataType), unsigned(dwDataLen),
                    int(dwDataLen), reinterpret_cast<const char*>(pData));
        if (++m_received == m_expected)
            socketlib::EventLoop::Current().Quit();
        return 1;
    }
    void OnClose(int) override { socketlib::EventLoop::Current().Quit(); }
    int m_received = 0;

private:
    int m_expected;
};

int RunServer(UINT port)
{
    EchoServer server;
    if (!server.Create(port) || !server.Listen()) {
        std::fprintf(stderr, "cannot listen on port %u\n", port);
        return 1;
    }
    CString address;
    UINT bound = 0;
    server.GetSockName(address, bound);
    std::printf("echo server on port %u\n", bound);
    socketlib::EventLoop::Current().Run();
    return 0;
}

int RunClient(const char* host, UINT port)
{
    const char* messages[] = {"hello", "", "framed world"};
    EchoClient client(3);
    if (!client.Init(port, nullptr, host)) {
        std::fprintf(stderr, "cannot connect to %s:%u\n", host, port);
        return 1;
    }
    WORD type = 1;
    for (const char* text : messages)
        client.SendData(DWORD(std::strlen(text)), reinterpret_cast<const BYTE*>(text), type++);
    socketlib::EventLoop::Current().RunFor(5000);
    return client.m_received == 3 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "server") == 0)
        return RunServer(UINT(std::strtoul(argv[2], nullptr, 10)));
    if (argc == 4 && std::strcmp(argv[1], "client") == 0)
        return RunClient(argv[2], UINT(std::strtoul(argv[3], nullptr, 10)));
    std::fprintf(stderr, "usage: framed_echo server PORT | framed_echo client HOST PORT\n");
    return 2;
}
