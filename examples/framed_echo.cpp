// A framed TCP server and client: the smallest complete host of the library.
//
//   framed_echo server PORT [CLIENTS]   answers every message with the same bytes and type;
//                                       ends once CLIENTS clients have left (default: never)
//   framed_echo client HOST PORT        sends three messages, prints the answers, ends
//
// Each side derives from an endpoint class, overrides its hooks, and runs its thread's
// notification loop: the hooks are called on the thread that created the socket.

#include "ExampleSupport.h"

#include <socketlib/SocketLib.h>

#include <cstdio>
#include <cstring>

namespace {

// One accepted connection. The listener owns it, and its notifications come on the
// listener's thread.
class EchoConnection : public CTcpSocket {
public:
    explicit EchoConnection(example::ClientsToServe& clients) : m_clients(clients) {}

    // One call per complete message; pData is lent for this call only.
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        SendData(dwDataLen, pData, wDataType);
        return 1;
    }
    // The client has gone; once this returns, the library closes the connection.
    void OnClose(int) override { m_clients.Left(); }

private:
    example::ClientsToServe& m_clients;
};

// The server: a listening socket that hands each pending connection to a new
// EchoConnection, which it then owns.
class EchoServer : public CListenSocket {
public:
    explicit EchoServer(int clients) : m_clients(clients) {}

    void OnAccept(int) override
    {
        auto* client = new EchoConnection(m_clients);
        HandleAccept(client);
        if (client->m_hSocket == INVALID_SOCKET)
            delete client;  // not accepted: still ours
        else
            std::printf("client %d accepted\n", m_listClients.GetCount());
    }

private:
    example::ClientsToServe m_clients;
};

int RunServer(UINT port, int clients)
{
    EchoServer server(clients);
    return example::Serve(server, port, "echo server");  // runs the loop
}

int RunClient(const char* host, UINT port)
{
    const char* messages[] = {"hello", "", "framed world"};
    example::PrintingClient<CTcpSocket> client(3);
    // Connects, blocking until the connection is made or has failed.
    if (!client.Init(port, nullptr, host)) {
        std::fprintf(stderr, "cannot connect to %s:%u: error %d\n", host, port, WSAGetLastError());
        return 1;
    }
    WORD type = 1;
    for (const char* text : messages) {
        // The message bytes sent: fewer than the message's means the send failed (0: not
        // even the header went out).
        const DWORD length = DWORD(std::strlen(text));
        if (client.SendData(length, reinterpret_cast<const BYTE*>(text), type++) < int(length)) {
            std::fprintf(stderr, "send failed: error %d\n", WSAGetLastError());
            return 1;
        }
    }
    socketlib::EventLoop::Current().RunFor(30000);  // until Quit: the answers, or a close
    return client.m_received == 3 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return example::TcpMain(argc, argv, RunServer, RunClient); }
