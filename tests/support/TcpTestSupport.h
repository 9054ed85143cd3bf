#pragma once

// What the TCP endpoint tests share: the two families as the tests drive them, the accepting
// server, a listener opened on a loop thread, and a handler that deletes its own connection.

#include <socketlib/platform/AsyncSocket.h>
#include <socketlib/platform/PtrList.h>
#include <socketlib/platform/Socket.h>
#include <tools/common/TcpFamilies.h>

#include "support/Bytes.h"
#include "support/LoopThread.h"
#include "support/Ports.h"
#include "support/WireBytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

namespace testing_support {

using socketlib::kAllNotifications;

// Sets the size of a socket's send or receive buffer (SO_SNDBUF, SO_RCVBUF); the system may
// round it up. Before a connection is made, a receive buffer also bounds the window.
inline void SetBuffer(SOCKET s, int name, int bytes)
{
    setsockopt(s, SOL_SOCKET, name, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// A family of tools/common/TcpFamilies.h (tools::FramedTcp or tools::PacketTcp) as the tests
// drive it: a connection to a loopback port, a message sent to one connection or to every
// client of a listener, and the bytes that carry a whole message, from the wire format alone.
template <class Tcp>
struct TestTcp : Tcp {
    static bool Connect(typename Tcp::Connection& c, UINT port)
    {
        return Tcp::Open(c, "127.0.0.1", port);
    }
    static int Send(typename Tcp::Connection& c, const Bytes& m, WORD type)
    {
        return Tcp::Send(c, static_cast<DWORD>(m.size()), m.data(), type);
    }
    // The packet listener's send takes a pointer it may hand to a host's SendData override.
    static int SendAll(typename Tcp::Listener& l, Bytes& m)
    {
        return l.SendDataAllClient(static_cast<DWORD>(m.size()), m.data());
    }
    static Bytes Encode(const Bytes& m, WORD type)
    {
        if constexpr (std::is_same_v<Tcp, tools::PacketTcp>)
            return PacketMessageBytes(m, type);
        else
            return FrameBytes(m, type);
    }
};

// A listening socket of class Listener that accepts every pending connection into a new
// Client, made with new and listed, which it then owns; a client whose accept failed stays
// the server's, and it deletes it. `prepare` (optional) sets up each client before the
// accept. The counters may be read and waited on from any thread; At only on the loop
// thread.
template <class Listener, class Client>
class AcceptingServer : public Listener {
public:
    void OnAccept(int) override
    {
        ++acceptCalls;
        auto* client = new Client;
        if (prepare)
            prepare(*client);
        const int before = static_cast<int>(this->m_listClients.GetCount());
        this->HandleAccept(client);
        const int after = static_cast<int>(this->m_listClients.GetCount());
        if (client->m_hSocket == INVALID_SOCKET) {
            ++failedAccepts;
            if (after != before)
                listChangedOnFailure = true;
            delete client;
        }
        accepted = after;
    }
    Client* At(int index)
    {
        POSITION pos = this->m_listClients.GetHeadPosition();
        void* p = nullptr;
        for (int i = 0; i <= index && pos; ++i)
            p = this->m_listClients.GetNext(pos);
        return static_cast<Client*>(p);
    }

    std::function<void(Client&)> prepare;
    Counter accepted{0};
    Counter acceptCalls{0};
    Counter failedAccepts{0};
    std::atomic<bool> listChangedOnFailure{false};
};

// Opens a listener on the loop thread, bound to an ephemeral loopback port; null when it
// cannot. `beforeListen` may set socket options that the accepted connections inherit. The
// listener, and the clients it lists, are destroyed on the loop thread.
template <class Listener>
OnLoop<Listener> StartListenerOf(LoopThread& thread, UINT& port, int backlog = 5,
                                 std::function<void(int fd)> beforeListen = nullptr)
{
    Listener* made = thread.Call([&]() -> Listener* {
        auto server = std::make_unique<Listener>();
        if (!server->Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1"))
            return nullptr;
        if (beforeListen)
            beforeListen(server->m_hSocket);
        if (!server->Listen(backlog))
            return nullptr;
        port = PortOf(*server);
        return server.release();
    });
    return OwnOnLoop(thread, made);
}

// Sends `bytes` (two messages) in one segment to a connection of class Connection, whose
// handler deletes its own socket at the first message; returns how often the handler ran.
// The reader must stop at once: 1 call, and nothing touched after the delete.
template <class Connection>
int DeliveriesAfterSelfDelete(const BYTE* bytes, int nLen)
{
    class SelfDeleting : public Connection {
    public:
        explicit SelfDeleting(std::atomic<int>& calls) : m_calls(calls) {}
        int HandleData(DWORD, BYTE*, WORD) override
        {
            ++m_calls;
            delete this;
            return 1;
        }
        std::atomic<int>& m_calls;
    };
    class Acceptor : public CSocket {
    public:
        void OnAccept(int) override
        {
            auto* s = new SelfDeleting(calls);
            if (!Accept(*s))
                delete s;
        }
        std::atomic<int> calls{0};
    };

    LoopThread serverThread;
    UINT port = 0;
    auto acceptor = StartListenerOf<Acceptor>(serverThread, port);
    EXPECT_TRUE(acceptor) << "no listener";
    if (!acceptor)
        return 0;
    CSocket raw;
    EXPECT_TRUE(raw.Create());
    EXPECT_TRUE(raw.Connect("127.0.0.1", port));
    EXPECT_EQ(raw.Send(bytes, nLen), nLen);
    EXPECT_TRUE(PumpUntil([&] { return acceptor->calls > 0; }));
    const int calls = serverThread.Call([&] { return acceptor->calls.load(); });
    serverThread.Call([&acceptor] { acceptor.reset(); });
    return calls;
}

}  // namespace testing_support
