#pragma once

// Sockets that record their notifications, and the small steps that the platform tests
// share: loopback listeners, connected pairs, waits with deadlines.

#include <socketlib/platform/AsyncSocket.h>
#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/Socket.h>

#include "support/LoopThread.h"
#include "support/Ports.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#  include <poll.h>
#endif

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform_test {

using socketlib::EventLoop;
using socketlib::kAllNotifications;
using Clock = std::chrono::steady_clock;

using testing_support::LoopThread;
using testing_support::PumpUntil;

// Counts each notification and runs an optional hook for it. The hook may delete the
// socket: nothing of the object is touched after it returns.
template <class Base>
class Probe : public Base {
public:
    using Hook = std::function<void(Probe&)>;

    void OnReceive(int) override { Note(receives, onReceive, 'R'); }
    void OnSend(int) override { Note(sends, onSend, 'S'); }
    void OnOutOfBandData(int) override { Note(oobs, onOob, 'O'); }
    void OnAccept(int) override { Note(accepts, onAccept, 'A'); }
    void OnConnect(int nErrorCode) override
    {
        connectError = nErrorCode;
        Note(connects, onConnect, 'N');
    }
    void OnClose(int nErrorCode) override
    {
        closeError = nErrorCode;
        Note(closes, onClose, 'C');
    }

    // The notifications in order of arrival: R receive, S send, O out-of-band, A accept,
    // N connect, C close.
    std::string History() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_history;
    }

    Hook onReceive, onSend, onOob, onAccept, onConnect, onClose;
    std::atomic<int> receives{0}, sends{0}, oobs{0}, accepts{0}, connects{0}, closes{0};
    std::atomic<int> closeError{-1}, connectError{-1};
    std::atomic<std::thread::id> lastThread{};

private:
    void Note(std::atomic<int>& counter, Hook& hook, char tag)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_history += tag;
        }
        lastThread = std::this_thread::get_id();
        ++counter;
        if (hook)
            hook(*this);
    }

    mutable std::mutex m_mutex;
    std::string m_history;
};

using StreamProbe = Probe<CSocket>;
using AsyncProbe = Probe<CAsyncSocket>;

using testing_support::PortOf;
using testing_support::UnusedPort;

// Creates `listener` on 127.0.0.1 at a port the system picks, listening; returns the port.
inline UINT ListenOnLoopback(CAsyncSocket& listener, long lEvent = kAllNotifications)
{
    EXPECT_TRUE(listener.Create(0, SOCK_STREAM, lEvent, "127.0.0.1")) << WSAGetLastError();
    EXPECT_TRUE(listener.Listen()) << WSAGetLastError();
    return PortOf(listener);
}

// Connects `client` to `accepted` through a listener on the calling thread: both belong to
// the calling thread's loop.
inline void ConnectPair(CAsyncSocket& accepted, CSocket& client)
{
    CAsyncSocket listener;
    const UINT port = ListenOnLoopback(listener);
    ASSERT_TRUE(client.Create()) << WSAGetLastError();
    ASSERT_TRUE(client.Connect("127.0.0.1", port)) << WSAGetLastError();
    ASSERT_TRUE(listener.Accept(accepted)) << WSAGetLastError();
}

// Waits, with a generous deadline, until the descriptor has bytes to read.
inline bool WaitReadable(SOCKET s)
{
    pollfd entry{s, POLLIN, 0};
#if defined(_WIN32)
    return WSAPoll(&entry, 1, 10000) == 1;
#else
    return poll(&entry, 1, 10000) == 1;
#endif
}

// Turns the calling thread's loop for `milliseconds` while nothing is expected to happen.
inline void Idle(int milliseconds) { socketlib::EventLoop::Current().RunFor(milliseconds); }

inline std::chrono::milliseconds ElapsedSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// Reads everything waiting on `socket` into `sink` (call from its OnReceive).
inline int Drain(CAsyncSocket& socket, std::string* sink = nullptr)
{
    char buffer[65536];
    int total = 0;
    for (;;) {
        const int n = socket.Receive(buffer, sizeof buffer);
        if (n <= 0)
            return total;
        if (sink)
            sink->append(buffer, static_cast<size_t>(n));
        total += n;
    }
}

}  // namespace platform_test
