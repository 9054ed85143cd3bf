#pragma once

// sockcat's TCP hosts: a connection subclass that writes out (and echoes) what it receives,
// a listening-socket subclass that accepts every client into one, and the two commands
// built from them. One template serves both TCP families; a family names its classes and
// its send operation. All objects belong to the loop thread (the main thread).

#include "Session.h"
#include "TcpFamilies.h"

#include <cstdio>
#include <functional>
#include <string>

namespace sockcat {

// One connection: everything it receives goes to the session; --echo answers on it. Owned
// by the server's client list (listen) or by RunConnect (connect); owns its name and its
// close callback.
template <class Family>
class HostConnection final : public Family::Connection {
public:
    HostConnection(Session& session, std::string name, std::function<void()> onClose)
        : m_session(session), m_name(std::move(name)), m_onClose(std::move(onClose))
    {
    }

    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        m_session.Received(wDataType, pData, dwDataLen,
                           [&] { SendAndReport(dwDataLen, pData, wDataType); });
        return 1;
    }
    void OnClose(int) override { m_onClose(); }

    // Sends one message with the family's send operation; a short result is reported.
    void SendAndReport(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
    {
        const int sent = Family::Send(*this, dwDataLen, pData, wDataType);
        if (sent != static_cast<int>(dwDataLen))
            std::fprintf(stderr, "sockcat: %s: sent %d of %u bytes\n", m_name.c_str(), sent,
                         static_cast<unsigned>(dwDataLen));
    }

private:
    Session& m_session;
    std::string m_name;
    std::function<void()> m_onClose;
};

// The server: accepts every pending connection, in order, and sends input to the clients.
// It owns every client it has listed (the library's client list deletes them with it).
template <class Family>
class HostServer final : public Family::Listener {
public:
    using Client = HostConnection<Family>;

    // onEnoughClients runs once the clientsWanted-th client has been accepted.
    HostServer(Session& session, unsigned clientsWanted, std::function<void()> onEnoughClients)
        : m_session(session), m_clientsWanted(clientsWanted), m_onEnoughClients(std::move(onEnoughClients))
    {
    }

    void OnAccept(int) override
    {
        const unsigned number = m_accepted + 1;
        const std::string name = "client " + std::to_string(number);
        auto* client = new Client(m_session, name, [name] {
            std::fprintf(stderr, "sockcat: %s closed the connection\n", name.c_str());
        });
        this->HandleAccept(client);
        if (client->m_hSocket == INVALID_SOCKET) {
            delete client;  // not accepted, so not listed: still ours
            return;
        }
        m_accepted = number;
        CString address;
        UINT port = 0;
        client->GetPeerName(address, port);
        std::fprintf(stderr, "sockcat: %s connected from %s:%u\n", name.c_str(),
                     static_cast<const char*>(address), port);
        if (m_accepted == m_clientsWanted)
            m_onEnoughClients();
    }

    // Type 0 goes to all clients at once; any other type to each client in accept order.
    void SendInput(const Message& message)
    {
        const auto length = static_cast<DWORD>(message.bytes.size());
        if (message.type == 0) {
            const int sent = this->SendDataAllClient(length, message.bytes.data());
            if (!this->m_listClients.IsEmpty() && sent != static_cast<int>(length))
                std::fprintf(stderr, "sockcat: all clients: the last client took %d of %u bytes\n",
                             sent, static_cast<unsigned>(length));
            return;
        }
        POSITION pos = this->m_listClients.GetHeadPosition();
        while (pos) {
            auto* client = static_cast<typename Family::Connection*>(this->m_listClients.GetNext(pos));
            if (client)
                static_cast<Client*>(client)->SendAndReport(length, message.bytes.data(), message.type);
        }
    }

private:
    Session& m_session;
    unsigned m_clientsWanted;
    unsigned m_accepted = 0;
    std::function<void()> m_onEnoughClients;
};

template <class Family>
int RunListen(Session& session)
{
    const Options& options = session.GetOptions();
    InputPump* input = nullptr;
    HostServer<Family> server(session, options.clients, [&input] { input->Start(); });
    const char* bind = options.bindAddress.empty() ? nullptr : options.bindAddress.c_str();
    if (!server.Create(options.port, SOCK_STREAM, kAllNotifications, bind) || !server.Listen()) {
        std::fprintf(stderr, "sockcat: cannot listen on %s:%u (error %d)\n", bind ? bind : "*",
                     static_cast<unsigned>(options.port), WSAGetLastError());
        return 1;
    }
    CString address;
    UINT port = 0;
    server.GetSockName(address, port);
    std::fprintf(stderr, "sockcat: listening on %s:%u\n", static_cast<const char*>(address), port);

    InputPump pump(session, Family::kMaxMessage,
                   [&server](const Message& message) { server.SendInput(message); }, [] {});
    input = &pump;
    if (options.clients == 0)
        pump.Start();
    const int code = session.Run();
    pump.Stop();
    return code;
}

template <class Family>
int RunConnect(Session& session)
{
    const Options& options = session.GetOptions();
    HostConnection<Family> connection(session, "server", [&session] {
        std::fprintf(stderr, "sockcat: the server closed the connection\n");
        session.Finish(0);
    });
    if (!Family::Open(connection, options.host.c_str(), options.port)) {
        std::fprintf(stderr, "sockcat: cannot connect to %s:%u (error %d)\n", options.host.c_str(),
                     static_cast<unsigned>(options.port), WSAGetLastError());
        return 1;
    }
    std::fprintf(stderr, "sockcat: connected to %s:%u\n", options.host.c_str(),
                 static_cast<unsigned>(options.port));

    InputPump pump(session, Family::kMaxMessage,
                   [&connection](const Message& message) {
                       connection.SendAndReport(static_cast<DWORD>(message.bytes.size()),
                                                message.bytes.data(), message.type);
                   },
                   [] {});
    pump.Start();
    const int code = session.Run();
    pump.Stop();
    return code;
}

}  // namespace sockcat
