#pragma once

// What the fault tests build on the two TCP families (tests/support's TestTcp), so that one
// test drives both: a receiving connection that records what it gets and how often it hears
// of the peer's close, a listener that accepts into it, and a listener with one raw peer
// connected.

#include <tools/common/TcpFamilies.h>

#include "FaultSupport.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fault_test {

using testing_support::kAllNotifications;
using testing_support::Message;
using testing_support::StartListenerOf;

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
            tools::TcpFamilyOf<Base>::Send(*this, dwDataLen, pData, wDataType);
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
    std::mutex m_mutex;
    std::vector<Message> m_messages;
};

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

// A family as the fault tests drive it (testing_support::TestTcp): its recording client and
// the server that accepts into it.
template <class Tcp>
struct TestFamily : testing_support::TestTcp<Tcp> {
    using ListenBase = typename Tcp::Listener;
    using Client = Receiver<typename Tcp::Connection>;
    using Listener = Server<ListenBase, Client>;
};

using FramedFamily = TestFamily<tools::FramedTcp>;
using PacketFamily = TestFamily<tools::PacketTcp>;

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
