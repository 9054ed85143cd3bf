// A packet TCP server and client. Each message travels as packets of at most 3000 bytes
// (2984 data bytes behind a 16-byte header) and arrives whole.
//
//   packet_echo server PORT [CLIENTS]   greets each new client, echoes every message with
//                                       its type; ends once CLIENTS clients have left
//   packet_echo client HOST PORT        sends three messages, prints what comes back, ends
//
// SendDataEx(length, data, type) sends a message with a data type. SendData(length, data)
// sends it with type 0; it is virtual, and the listener's SendDataAllClient and SendDataTo
// go through it, so a host's override sees every message the listener sends.

#include "ExampleSupport.h"

#include <socketlib/SocketLib.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// One accepted connection, owned by the listener, notified on the listener's thread.
class PacketConnection : public CTcpSocket2 {
public:
    explicit PacketConnection(example::ClientsToServe& clients) : m_clients(clients) {}

    // Once per complete message, split ones put together; pData is lent for this call.
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        SendDataEx(dwDataLen, pData, wDataType);  // back with its own type
        return 1;
    }
    void OnClose(int) override { m_clients.Left(); }

private:
    example::ClientsToServe& m_clients;
};

class PacketServer : public CListenSocket2 {
public:
    explicit PacketServer(int clients) : m_clients(clients) {}

    void OnAccept(int) override
    {
        auto* client = new PacketConnection(m_clients);
        HandleAccept(client);
        if (client->m_hSocket == INVALID_SOCKET) {
            delete client;  // not accepted: still ours
            return;
        }
        // To every client listed, through each one's SendData: data type 0.
        char greeting[] = "a new client has joined";
        SendDataAllClient(DWORD(std::strlen(greeting)), reinterpret_cast<BYTE*>(greeting));
    }

private:
    example::ClientsToServe m_clients;
};

int RunServer(UINT port, int clients)
{
    PacketServer server(clients);
    return example::Serve(server, port, "packet server");  // runs the loop
}

int RunClient(const char* host, UINT port)
{
    example::PrintingClient<CTcpSocket2> client(4);  // the greeting and three answers
    // CTcpSocket2 is a blocking CSocket: Connect returns once connected or failed.
    if (!client.Create() || !client.Connect(host, port)) {
        std::fprintf(stderr, "cannot connect to %s:%u: error %d\n", host, port, WSAGetLastError());
        return 1;
    }
    char hello[] = "hello";
    std::vector<BYTE> picture(10000, 'x');  // four packets: three full, one of 1048 bytes
    // The data bytes sent; each packet that failed counts -1.
    const int results[] = {
        client.SendDataEx(DWORD(std::strlen(hello)), reinterpret_cast<BYTE*>(hello), 1),
        client.SendDataEx(DWORD(picture.size()), picture.data(), 2),
        client.SendData(DWORD(std::strlen(hello)), reinterpret_cast<BYTE*>(hello)),  // type 0
    };
    if (results[0] != 5 || results[1] != int(picture.size()) || results[2] != 5) {
        std::fprintf(stderr, "send failed: error %d\n", WSAGetLastError());
        return 1;
    }
    socketlib::EventLoop::Current().RunFor(30000);  // until Quit: all four, or a close
    return client.m_received == 4 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return example::TcpMain(argc, argv, RunServer, RunClient); }
