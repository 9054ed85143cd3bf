#pragma once

// What the library's TCP peers of both families (tools/common/TcpFamilies.h) share: a loop
// run as a host runs it, a connection opened to loopback and a message sent or the run
// abandoned, a connection that counts what arrives, and a loopback listener that accepts
// into new client objects.

#include "Measure.h"
#include "Peers.h"

#include <socketlib/SocketLib.h>
#include <tools/common/TcpFamilies.h>

#include <algorithm>
#include <string>

namespace sockbench {

using tools::FramedTcp;
using tools::PacketTcp;

// Connects a connection of the family to the loopback port.
template <class Family>
void ConnectTo(typename Family::Connection& connection, UINT port)
{
    if (!Family::Open(connection, "127.0.0.1", port))
        Abandon(std::string("socketlib: ") + Family::kName + " connect failed");
}

// Sends one message of size bytes of the payload.
template <class Family>
void SendOne(typename Family::Connection& connection, std::uint32_t size)
{
    if (Family::Send(connection, size, Payload(), kDataType) != int(size))
        Abandon(std::string("socketlib: ") + Family::kName + " send failed");
}

// Runs the calling thread's loop as a host does (Run), until the handler that opens the
// gate has called Quit.
inline void RunLoopUntil(Gate& gate)
{
    socketlib::EventLoop& loop = socketlib::EventLoop::Current();
    while (!gate.IsOpen())
        loop.Run();
}

// The most bytes a queued socket of the benchmarks may hold (SetSendQueue): 4 MiB, or two
// messages of wireBytes each when they are longer.
inline DWORD QueueLimit(std::uint64_t wireBytes)
{
    return DWORD(std::max<std::uint64_t>(4u << 20, 2 * wireBytes));
}

// Runs the calling thread's loop, which writes its sockets' queues, while holds() is true.
template <class Holds>
void RunLoopWhile(Holds&& holds)
{
    socketlib::EventLoop& loop = socketlib::EventLoop::Current();
    const std::uint64_t deadline = NowNs() + std::uint64_t(RunDeadline().count()) * 1000000u;
    while (holds()) {
        loop.RunOnce(100);
        if (NowNs() > deadline)
            Abandon("socketlib: a send queue did not drain");
    }
}

// Calls f(client) for every client a listener of either family lists.
template <class Socket, class Listener, class F>
void ForEachClient(Listener& listener, F&& f)
{
    for (POSITION pos = listener.m_listClients.GetHeadPosition(); pos;)
        f(*static_cast<Socket*>(listener.m_listClients.GetNext(pos)));
}

// A connection of either family (Socket: CTcpSocket or CTcpSocket2) that counts what
// arrives and stops its thread's loop at the last expected message.
template <class Socket>
class CountingConnection : public Socket {
public:
    explicit CountingConnection(Tally& tally) : m_tally(tally) {}
    int HandleData(DWORD dwDataLen, BYTE* /*pData*/, WORD /*wDataType*/) override
    {
        if (m_tally.Add(dwDataLen))
            socketlib::EventLoop::Current().Quit();
        return 1;
    }

private:
    Tally& m_tally;
};

// A listener of either family (Base: CListenSocket or CListenSocket2) on 127.0.0.1 and a
// system-chosen port; each connection is accepted into the client object that make()
// returns, and owned by the listener from then on.
template <class Base, class Make>
class Listener : public Base {
public:
    explicit Listener(Make make, int backlog = 64) : m_make(make)
    {
        if (!this->Create(0, SOCK_STREAM, FD_ACCEPT | FD_CLOSE, "127.0.0.1") ||
            !this->Listen(backlog))
            Abandon("socketlib: the listener did not open");
    }
    UINT Port()
    {
        CString address;
        UINT port = 0;
        this->GetSockName(address, port);
        return port;
    }
    void OnAccept(int /*nErrorCode*/) override
    {
        auto* client = m_make();
        this->HandleAccept(client);
        if (client->m_hSocket == INVALID_SOCKET)
            delete client;
    }

private:
    Make m_make;
};

template <class Base, class Make>
Listener<Base, Make> MakeListener(Make make, int backlog = 64)
{
    return Listener<Base, Make>(make, backlog);
}

// The receiving role of a one-way run over either family: a listener whose connections
// count into the tally, run until the last message.
template <class Family>
RunResult ReceiveCounted(std::uint64_t warm, std::uint64_t count, std::uint32_t size,
                         RoleLinks& links)
{
    using Connection = typename Family::Connection;
    Tally tally(warm, warm + count, size, &links.Other());
    auto listener = MakeListener<typename Family::Listener>(
        [&]() -> Connection* { return new CountingConnection<Connection>(tally); });
    links.Other().Send(Signal::Port, listener.Port());
    RunLoopUntil(tally.done);
    return tally.Result(count, count * size);
}

}  // namespace sockbench
