#pragma once

// What the multicast suite adds to the recording endpoints (support/MulticastEndpoints.h):
// socket buffer sizes, the end of a thread, and the check that a host class closes in its
// own destructor.

#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>

#include "MulticastTestSupport.h"
#include "support/MulticastEndpoints.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

namespace mcast_test {

using testing_support::FramedEndpoint;
using testing_support::PacketEndpoint;

inline int BufferSize(SOCKET s, int name)
{
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(s, SOL_SOCKET, name, reinterpret_cast<char*>(&v), &len);
    return v;
}

inline int DefaultBufferSize(int name)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    const int v = BufferSize(s, name);
    close(s);
    return v;
}

// Tells when a thread has ended, after everything the thread runs: Watch is called on that
// thread, WaitForEnd on another. Held by shared pointer where the thread may outlive a
// waiter that gave up.
class ThreadEnd {
public:
    ThreadEnd() = default;
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;
#if defined(_WIN32)
    // The thread's own handle, signalled once it has ended. A thread-local destructor is no
    // signal there: it runs in the runtime's thread-exit callbacks, where mingw-w64's locks
    // and condition variables cannot be relied on (a notify from one may never arrive).
    ~ThreadEnd()
    {
        if (m_hThread)
            CloseHandle(m_hThread);
    }
    void Watch()
    {
        HANDLE h = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h,
                        SYNCHRONIZE, FALSE, 0);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hThread = h;
        m_watched = true;
        m_changed.notify_all();
    }
    bool WaitForEnd(std::chrono::milliseconds deadline = kDeadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        HANDLE h;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_changed.wait_until(lock, end, [this] { return m_watched; }) || !m_hThread)
                return false;
            h = m_hThread;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        return WaitForSingleObject(h, static_cast<DWORD>(std::max<long long>(left.count(), 0))) ==
               WAIT_OBJECT_0;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_watched = false;
    HANDLE m_hThread = nullptr;
#else
    // A thread-local object of the thread, destroyed after everything the thread runs.
    void Watch()
    {
        static thread_local Signal signal;
        signal.ended = m_ended;
    }
    bool WaitForEnd(std::chrono::milliseconds deadline = kDeadline)
    {
        return m_ended->WaitFor(1, deadline);
    }

private:
    struct Signal {
        std::shared_ptr<Recorder> ended;  // shared: the thread may outlive a waiter that gave up
        ~Signal()
        {
            if (ended)
                ended->Add(0, nullptr, 0);
        }
    };
    std::shared_ptr<Recorder> m_ended = std::make_shared<Recorder>();
#endif
};

// In a debug build, a host class (here one that overrides HandleData) destroyed while its
// receive thread runs, because its destructor does not call Close, aborts with a message
// that names the rule; an endpoint of the library's own class does not. A release build
// does not check.
template <class Endpoint>
void ExpectAbortWhenAHostClassForgetsClose(const std::string& className, WORD port, DWORD group)
{
#if defined(NDEBUG)
    (void)className;
    (void)port;
    (void)group;
    GTEST_SKIP() << "the check is made in debug builds only";
#else
    class ForgetfulHost : public Endpoint {
    protected:
        int HandleData(DWORD, BYTE*, WORD) override { return 1; }
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ForgetfulHost host;
            if (host.Init(port, group, UDP_RECV_ONLY, kLoopback) != 1)
                std::exit(0);  // not opened: no abort, and the death test fails
        },
        className + " destroyed while its receive thread runs: a class that overrides a hook "
                    "must call Close in its own destructor");
    Endpoint plain;
    ASSERT_EQ(plain.Init(port, group, UDP_RECV_ONLY, kLoopback), 1);
#endif
}

}  // namespace mcast_test
