#pragma once

// The endpoints of the multicast tests: host subclasses that record what their hooks get,
// and a send thread made the way the packet endpoint expects of a host.

#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>

#include "MulticastTestSupport.h"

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

// A framed host endpoint that records what it receives; onData runs inside HandleData.
class FramedEndpoint : public CUdpSocket {
public:
    // A host that overrides a hook closes in its own destructor, before its part is gone.
    ~FramedEndpoint() override { Close(); }
    using CUdpSocket::BufferCapacity;
    using CUdpSocket::m_pRecvBuf;

    Recorder got;
    std::function<void(FramedEndpoint&)> onData;
    std::atomic<bool> pointerInBuffer{true};

protected:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        if (pData < m_pRecvBuf || pData + dwDataLen > m_pRecvBuf + BufferCapacity())
            pointerInBuffer = false;
        got.Add(dwDataLen, pData, wDataType, m_addrFrom.sin_addr.s_addr);
        if (onData)
            onData(*this);
        return 1;
    }
};

// A host's packet endpoint: records messages and the headers its hook saw, and can run a
// send thread made as the class expects of a host.
class PacketEndpoint : public CUdpSocket2 {
public:
    ~PacketEndpoint() override
    {
        Close();
        StopSendThread();
    }

    Recorder got;
    Recorder heads;   // one entry per HandlePackHeader: the header's 16 bytes
    Recorder behind;  // one entry per HandlePackHeader: the packet data behind the header
    std::function<void(PacketEndpoint&)> onData;
    std::function<WORD(const S_INFOPACK_ZN&)> typeFor;
    std::atomic<bool> singleInPlace{true};
    std::atomic<bool> headInPlace{true};  // every header hooked lay at the front of m_pRecvBuf

    void StartSendThread(std::size_t bufferSize)
    {
        m_pSendBuf = static_cast<BYTE*>(std::calloc(bufferSize, 1));
        m_hSendThread =
            CreateThread(nullptr, 0, SendThread, this, CREATE_SUSPENDED, &m_dwSendThreadID);
    }
    void StopSendThread()
    {
        if (!m_hSendThread)
            return;
        Close();
        ResumeThread(m_hSendThread);
        WaitForSingleObject(m_hSendThread, INFINITE);
        CloseHandle(m_hSendThread);
        m_hSendThread = nullptr;
        std::free(m_pSendBuf);
        m_pSendBuf = nullptr;
    }
    // Gives the receiving side room for a burst of a few MiB.
    void LargeReceiveBuffer()
    {
        int big = 32 << 20;
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, reinterpret_cast<const char*>(&big),
                   sizeof big);
    }

protected:
    WORD HandlePackHeader(S_INFOPACK_ZN* pHead) override
    {
        Bytes h(16);
        PutLE16(h, 0, static_cast<WORD>(pHead->byPackType | (pHead->bySplit << 8)));
        PutLE16(h, 2, pHead->wDataType);
        PutLE16(h, 4, pHead->wPackCount);
        PutLE16(h, 6, pHead->wPackIndex);
        PutLE32(h, 8, pHead->dwDataLen);
        PutLE32(h, 12, pHead->dwSenderIP);
        heads.Add(16, h.data(), pHead->wDataType);
        if (reinterpret_cast<BYTE*>(pHead) != m_pRecvBuf)
            headInPlace = false;
        else
            behind.Add(GetLE32(h, 8), m_pRecvBuf + PACK_HEAD_SIZE, pHead->wDataType);
        return typeFor ? typeFor(*pHead) : CUdpSocket2::HandlePackHeader(pHead);
    }
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        if (dwDataLen < DWORD{PACK_MAX_DATA} && pData != m_pRecvBuf + PACK_HEAD_SIZE)
            singleInPlace = false;
        got.Add(dwDataLen, pData, wDataType, m_addrFrom.sin_addr.s_addr);
        if (onData)
            onData(*this);
        return 1;
    }
};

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
