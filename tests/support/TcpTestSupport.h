#pragma once

// What the TCP endpoint tests share: recorded messages, test data, and the port a socket got.

#include <socketlib/platform/AsyncSocket.h>
#include <socketlib/platform/EventLoopThread.h>
#include <socketlib/platform/Socket.h>

#include "support/LoopThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace testing_support {

using socketlib::kAllNotifications;

struct Message {
    WORD type;
    std::vector<BYTE> bytes;
};

// Bytes that differ from message to message and do not repeat with a short period.
inline std::vector<BYTE> Pattern(std::size_t n, unsigned seed)
{
    std::vector<BYTE> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = BYTE((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return v;
}

inline UINT PortOf(CAsyncSocket& socket)
{
    CString address;
    UINT port = 0;
    EXPECT_TRUE(socket.GetSockName(address, port));
    return port;
}

// A listening socket of class Listener that accepts every pending connection into a new
// Client, which it then owns; `accepted` counts the listed clients.
template <class Listener, class Client>
class AcceptingServer : public Listener {
public:
    void OnAccept(int) override
    {
        auto* client = new Client;
        this->HandleAccept(client);
        if (client->m_hSocket == INVALID_SOCKET)
            delete client;
        accepted = this->m_listClients.GetCount();
    }
    std::atomic<int> accepted{0};
};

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

    socketlib::EventLoopThread serverThread;
    UINT port = 0;
    auto acceptor = serverThread.Call([&port] {
        auto a = std::make_unique<Acceptor>();
        EXPECT_TRUE(a->Create(0, SOCK_STREAM, kAllNotifications, "127.0.0.1"));
        EXPECT_TRUE(a->Listen());
        port = PortOf(*a);
        return a;
    });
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
