#pragma once

// What the examples share that is not about the library: their command lines, a count
// that a receive thread raises and the main thread waits on, and the port a socket got.

#include <socketlib/SocketLib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
#  include <ws2tcpip.h>  // socklen_t
#endif

namespace example {

// Messages counted on one thread (a receive thread), waited for on another.
class MessageCount {
public:
    void Add()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_count;
        }
        m_changed.notify_all();
    }
    // True once `count` messages have been counted, false after `seconds` without.
    bool WaitFor(int count, int seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(seconds),
                                  [&] { return m_count >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

// How many clients a server serves before it ends: it quits its thread's loop once that
// many have left. 0 or less: for ever.
class ClientsToServe {
public:
    explicit ClientsToServe(int clients) : m_left(clients) {}
    void Left()
    {
        if (--m_left == 0)
            socketlib::EventLoop::Current().Quit();
    }

private:
    int m_left;
};

// The port a socket is bound to: the one the system chose when it was asked for port 0.
inline UINT BoundPort(SOCKET s)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

inline UINT PortArgument(const char* text) { return UINT(std::strtoul(text, nullptr, 10)); }

// A TCP example's command line:
//   NAME server PORT [CLIENTS]   runServer(port, clients), clients 0 when not given
//   NAME client HOST PORT        runClient(host, port)
template <class Server, class Client>
int TcpMain(int argc, char** argv, Server runServer, Client runClient)
{
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "server") == 0)
        return runServer(PortArgument(argv[2]), argc == 4 ? std::atoi(argv[3]) : 0);
    if (argc == 4 && std::strcmp(argv[1], "client") == 0)
        return runClient(argv[2], PortArgument(argv[3]));
    std::fprintf(stderr, "usage: %s server PORT [CLIENTS] | %s client HOST PORT\n", argv[0],
                 argv[0]);
    return 2;
}

// A multicast example's command line:
//   NAME receive GROUP PORT COUNT   runReceive(group, port, count)
//   NAME send GROUP PORT            runSend(group, port)
template <class Receive, class Send>
int MulticastMain(int argc, char** argv, Receive runReceive, Send runSend)
{
    if (argc == 5 && std::strcmp(argv[1], "receive") == 0)
        return runReceive(inet_addr(argv[2]), PortArgument(argv[3]), std::atoi(argv[4]));
    if (argc == 4 && std::strcmp(argv[1], "send") == 0)
        return runSend(inet_addr(argv[2]), PortArgument(argv[3]));
    std::fprintf(stderr, "usage: %s receive GROUP PORT COUNT | %s send GROUP PORT\n", argv[0],
                 argv[0]);
    return 2;
}

// A TCP client that prints every message it receives (type, length and the first bytes)
// and quits its thread's loop after the `expected`-th, or when the server closes.
// Connection is CTcpSocket or CTcpSocket2, whose hooks have the same signatures.
template <class Connection>
class PrintingClient : public Connection {
public:
    explicit PrintingClient(int expected) : m_expected(expected) {}

    // On this thread, inside its loop; pData is lent for this call only.
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        std::printf("type %u, %u bytes: %.*s\n", unsigned(wDataType), unsigned(dwDataLen),
                    int(dwDataLen < 40 ? dwDataLen : 40), reinterpret_cast<const char*>(pData));
        if (++m_received == m_expected)
            socketlib::EventLoop::Current().Quit();
        return 1;
    }
    void OnClose(int) override { socketlib::EventLoop::Current().Quit(); }

    int m_received = 0;

private:
    int m_expected;
};

// Joins `group` on `port` (0: one the system chooses) on the loopback interface, prints
// the port, and waits until the endpoint's receive thread has counted `count` messages
// (Receiver::m_received), at most 30 s. Exit status 0 when they all came.
template <class Receiver>
int ReceiveMessages(Receiver& receiver, DWORD group, UINT port, int count)
{
    if (!receiver.Init(port, group, UDP_RECV_ONLY, inet_addr("127.0.0.1"))) {
        std::fprintf(stderr, "cannot join: error %d\n", WSAGetLastError());
        return 1;
    }
    std::printf("receiving on port %u\n", BoundPort(receiver.m_socket));
    std::fflush(stdout);
    const bool all = receiver.m_received.WaitFor(count, 30);
    receiver.Close();  // wakes the receive thread and waits for it, however quiet the group
    return all ? 0 : 1;
}

// Opens a listening socket on `port` (0: one the system chooses), prints that port, and
// runs this thread's notification loop until something quits it. Exit status 0, or 1 when
// the socket cannot listen.
inline int Serve(CAsyncSocket& server, UINT port, const char* what)
{
    if (!server.Create(port) || !server.Listen()) {
        std::fprintf(stderr, "cannot listen on port %u: error %d\n", port, WSAGetLastError());
        return 1;
    }
    std::printf("%s on port %u\n", what, BoundPort(server.m_hSocket));
    std::fflush(stdout);
    socketlib::EventLoop::Current().Run();
    return 0;
}

}  // namespace example
