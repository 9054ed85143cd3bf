#pragma once

// What the tests of the send queues and time limits share: both TCP families with what their
// sends return on a drop, a server-side connection that records what it gets and how it
// ended, and a plain peer that writes raw bytes and reads everything back.

#include <socketlib/platform/Socket.h>

#include "support/Bytes.h"
#include "support/LoopThread.h"
#include "support/Recorder.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace limits_test {

using namespace testing_support;

// A connection of either family that records its messages and the error of every OnClose.
template <class Base>
class Viewer : public Base {
public:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        if (onData)
            onData(*this, dwDataLen, pData, wDataType);
        else
            messages.Add(dwDataLen, pData, wDataType);
        return 1;
    }
    void OnClose(int nErrorCode) override
    {
        closes.Change([&](std::vector<int>& all) { all.push_back(nErrorCode); });
        if (onClose)
            onClose(*this);
    }
    std::size_t Closes() const
    {
        return closes.Read([](const std::vector<int>& all) { return all.size(); });
    }

    Recorder messages;  // what came, unless onData takes it
    Observed<std::vector<int>> closes;
    // Takes each message in place of the recorder, on the connection's thread; it may
    // delete the connection.
    std::function<void(Viewer&, DWORD, const BYTE*, WORD)> onData;
    // Runs in OnClose, after the close is recorded, on the connection's thread.
    std::function<void(Viewer&)> onClose;
};

// The two families (testing_support::TestTcp) with what a send returns when its message is
// dropped whole, by a full queue or a connection that is gone.
struct Framed : TestTcp<tools::FramedTcp> {
    static constexpr int kDropped = 0;
};
struct Packet : TestTcp<tools::PacketTcp> {
    static constexpr int kDropped = -1;
};

template <class Family>
using ViewerOf = Viewer<typename Family::Connection>;
template <class Family>
using ServerOf = AcceptingServer<typename Family::Listener, ViewerOf<Family>>;

// A listener of the family on `thread`, on an ephemeral loopback port; `prepare` sets up each
// client before it is accepted. It and its clients are destroyed on that thread.
template <class Family>
OnLoop<ServerOf<Family>> StartServer(LoopThread& thread, UINT& port,
                                     std::function<void(ViewerOf<Family>&)> prepare = nullptr)
{
    auto server = StartListenerOf<ServerOf<Family>>(thread, port, SOMAXCONN);
    EXPECT_TRUE(server) << "no listener";
    if (server)
        thread.Call([&] { server->prepare = std::move(prepare); });
    return server;
}

// A plain peer on the calling thread: connects, writes raw bytes, never reads unless told.
class RawPeer {
public:
    // receiveBuffer, when not 0, is the size of the peer's receive buffer, set before the
    // connection is made so that it bounds what the other side can send before this reads.
    bool Connect(UINT port, int receiveBuffer = 0)
    {
        if (!m_socket.Create())
            return false;
        if (receiveBuffer != 0)
            SetBuffer(m_socket.m_hSocket, SO_RCVBUF, receiveBuffer);
        return m_socket.Connect("127.0.0.1", port);
    }
    // Ends the peer's sending side: the other side reads the end of the stream, and this
    // peer goes on reading.
    bool ShutDownSending() { return m_socket.ShutDown(CAsyncSocket::sends); }
    bool Write(const Bytes& bytes, std::size_t from, std::size_t n)
    {
        return m_socket.Send(bytes.data() + from, static_cast<int>(n)) == static_cast<int>(n);
    }
    // One read of what is waiting, if anything, appended to `into`.
    void ReadSome(Bytes& into, BYTE* buf, int size)
    {
        const int n = m_socket.Receive(buf, size);
        if (n > 0)
            into.insert(into.end(), buf, buf + n);
    }
    // Reads until the other side closes: everything that was sent to this peer. The peer's
    // notifications come through the calling thread's loop, which this turns meanwhile.
    Bytes ReadToEnd()
    {
        Bytes all;
        BYTE buf[65536];
        EXPECT_TRUE(PumpUntil([&] {
            for (;;) {
                const int n = m_socket.Receive(buf, sizeof buf);
                if (n <= 0)
                    return n == 0;
                all.insert(all.end(), buf, buf + n);
            }
        })) << "the other side never closed";
        return all;
    }
    void Close() { m_socket.Close(); }

private:
    CSocket m_socket;
};

// A listener of the family on a loop thread of its own, a raw peer connected to it (with
// that receive buffer, if not 0), and the connection that the listener accepted for the peer
// (null when the setup failed), which `prepare` set up before the accept. The listener and
// its clients go with the fixture.
template <class Family>
struct AcceptedRawPeer {
    explicit AcceptedRawPeer(std::function<void(ViewerOf<Family>&)> prepare,
                             int peerReceiveBuffer = 0)
    {
        server = StartServer<Family>(serverThread, port, std::move(prepare));
        if (peer.Connect(port, peerReceiveBuffer) && server->accepted.WaitFor(1))
            viewer = serverThread.Call([&] { return server->At(0); });
    }
    ~AcceptedRawPeer()
    {
        serverThread.Call([&] { server.reset(); });
    }

    LoopThread serverThread;
    UINT port = 0;
    OnLoop<ServerOf<Family>> server;
    RawPeer peer;
    ViewerOf<Family>* viewer = nullptr;
};

}  // namespace limits_test
