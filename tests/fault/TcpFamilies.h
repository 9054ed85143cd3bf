#pragma once

// The two TCP families side by side, so that one fault test drives both: a receiving
// connection that records what it gets and how often it hears of the peer's close, a
// listener that accepts into it, and the wire encoding of a whole message.

#include <socketlib/tcp/ListenSocket.h>
#include <socketlib/tcp/ListenSocket2.h>
#include <socketlib/tcp/TcpSocket.h>
#include <socketlib/tcp/TcpSocket2.h>

#include "FaultSupport.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fault_test {

using testing_support::Message;

using testing_support::kAllNotifications;

// A connection of either family that records every message and every close notification.
// It lives on its loop thread; the counters may be read and waited on from anywhere, the
// messages read through Snapshot.
template <class Base>
class Receiver : public Base {
public:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.push_back(Message{wDataType, Bytes(pData, pData + dwDataLen)});
        }
        ++count;
        if (echo)
            Echo(dwDataLen, pData, wDataType);
        return 1;
    }
    void OnClose(int) override { ++closes; }

    std::vector<Message> Snapshot()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

    testing_support::Counter count{0};
    testing_support::Counter closes{0};
    bool echo = false;

private:
    void Echo(DWORD dwDataLen, const BYTE* pData, WORD wDataType);
    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

template <>
inline void Receiver<CTcpSocket>::Echo(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    SendData(dwDataLen, pData, wDataType);
}
template <>
inline void Receiver<CTcpSocket2>::Echo(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
{
    SendDataEx(dwDataLen, pData, wDataType);
}

// The accepting server; `echo` is handed to every client it accepts.
template <class ListenerBase, class Client>
class Server : public testing_support::AcceptingServer<ListenerBase, Client> {
public:
    Server()
    {
        this->prepare = [this](Client& client) { client.echo = echo; };
    }
    bool echo = false;
};

struct FramedFamily {
    using Connection = CTcpSocket;
    using ListenBase = CListenSocket;
    using Client = Receiver<CTcpSocket>;
    using Listener = Server<CListenSocket, Client>;
    static constexpr const char* kName = "Framed";
    static Bytes Encode(const Bytes& message, WORD type) { return FrameBytes(message, type); }
    static bool Connect(Client& c, UINT port) { return c.Init(port, nullptr, "127.0.0.1") == 1; }
    static int Send(Client& c, const Bytes& m, WORD type)
    {
        return c.SendData(static_cast<DWORD>(m.size()), m.data(), type);
    }
};

struct PacketFamily {
    using Connection = CTcpSocket2;
    using ListenBase = CListenSocket2;
    using Client = Receiver<CTcpSocket2>;
    using Listener = Server<CListenSocket2, Client>;
    static constexpr const char* kName = "Packet";
    static Bytes Encode(const Bytes& message, WORD type)
    {
        return PacketMessageBytes(message, type);
    }
    static bool Connect(Client& c, UINT port) { return c.Create() && c.Connect("127.0.0.1", port); }
    static int Send(Client& c, const Bytes& m, WORD type)
    {
        return c.SendDataEx(static_cast<DWORD>(m.size()), m.data(), type);
    }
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
    return testing_support::OwnOnLoop(thread, made);
}

template <class Family>
OnLoop<typename Family::Listener> StartListener(LoopThread& thread, UINT& port, int backlog = 5,
                                                std::function<void(int fd)> beforeListen = nullptr)
{
    return StartListenerOf<typename Family::Listener>(thread, port, backlog,
                                                      std::move(beforeListen));
}

// A listener on a loop thread of its own, one raw peer connected to it, and the connection
// that the listener accepted for the peer, a Client (null when the setup failed). The
// listener, and the clients it lists, go with the fixture, on the listener's thread.
template <class ListenBase, class Client>
struct AcceptedPeer {
    using Listener = Server<ListenBase, Client>;

    // peerReceiveBuffer, when not 0, is set on the peer's socket before it connects.
    explicit AcceptedPeer(int peerReceiveBuffer = 0)
    {
        server = StartListenerOf<Listener>(serverThread, port);
        if (peerReceiveBuffer != 0)
            SetBuffer(peer.Fd(), SO_RCVBUF, peerReceiveBuffer);
        if (!server || !peer.Connect(port) || !server->accepted.WaitFor(1))
            return;
        client = serverThread.Call([&] { return server->At(0); });
    }
    // Runs fn on the listener's thread, where its clients live.
    template <class Fn>
    auto OnServer(Fn fn)
    {
        return serverThread.Call(fn);
    }

    LoopThread serverThread;
    UINT port = 0;
    RawPeer peer;
    OnLoop<Listener> server;
    Client* client = nullptr;
};

}  // namespace fault_test
