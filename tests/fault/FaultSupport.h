#pragma once

// Helpers of the fault and load tests: wire encoders written from the two
// wire formats alone (so a peer can stop anywhere inside a frame or packet), a plain POSIX
// peer that can reset or half-send, the CPU clock of a thread (to tell a waiting thread from
// a spinning one) and descriptor limits.

#include <socketlib/platform/AsyncSocket.h>
#include <socketlib/platform/Types.h>

#include "support/Bytes.h"
#include "support/WireBytes.h"
#include "support/LoopThread.h"
#include "support/Wait.h"
#include "support/TcpTestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fault_test {

using testing_support::AtLeast;
using testing_support::Bytes;
using testing_support::Counter;
using testing_support::FrameBytes;
using testing_support::HeaderFreePattern;
using testing_support::kDeadline;
using testing_support::kPackData;
using testing_support::LoopThread;
using testing_support::Observed;
using testing_support::OnLoop;
using testing_support::OwnOnLoop;
using testing_support::PacketBytes;
using testing_support::PacketMessageBytes;
using testing_support::Pattern;
using testing_support::PollUntil;
using testing_support::PumpUntil;
using testing_support::PutLE16;
using testing_support::PutLE32;
using testing_support::WaitOnLoop;

// The CPU time that one thread has used, read from any thread while it lives.
class ThreadCpu {
public:
    ThreadCpu() = default;
    explicit ThreadCpu(pthread_t thread) { m_ok = pthread_getcpuclockid(thread, &m_clock) == 0; }
    static ThreadCpu Self() { return ThreadCpu(pthread_self()); }
    bool Ok() const { return m_ok; }
    std::chrono::microseconds Used() const
    {
        timespec ts{};
        clock_gettime(m_clock, &ts);
        return std::chrono::microseconds(std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000);
    }

private:
    clockid_t m_clock{};
    bool m_ok = false;
};

inline ThreadCpu CpuOf(testing_support::LoopThread& thread)
{
    return thread.Call([] { return ThreadCpu::Self(); });
}

// The share of one core that `cpu`'s thread used over an observation window of wall time.
// A thread that waits uses next to nothing; one that spins uses the whole window. The
// window is an observation, not a wait for a condition: nothing the test needs happens in it.
inline double CpuShareOver(const ThreadCpu& cpu, std::chrono::milliseconds window)
{
    const auto wall0 = std::chrono::steady_clock::now();
    const auto used0 = cpu.Used();
    std::this_thread::sleep_for(window);
    const auto used = cpu.Used() - used0;
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - wall0);
    return static_cast<double>(used.count()) / static_cast<double>(wall.count());
}

using testing_support::PortOf;

// Bytes that wait unread on a socket, and bytes it has sent that its peer has not read.
inline int Unread(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}
inline int Unsent(int fd)
{
    int n = 0;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

inline void SetBuffer(int fd, int name, int bytes)
{
    setsockopt(fd, SOL_SOCKET, name, &bytes, sizeof bytes);
}

// Moves all n bytes at p through io(at, left), a send or a receive on a blocking socket,
// again after an interrupted call; false on an error or the end of the stream.
template <class Ptr, class Io>
bool Whole(Ptr p, std::size_t n, Io io)
{
    while (n > 0) {
        const ssize_t k = io(p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Sends all n bytes on a blocking socket; false on an error.
inline bool SendAll(int fd, const BYTE* p, std::size_t n)
{
    return Whole(
        p, n, [fd](const BYTE* at, std::size_t left) { return send(fd, at, left, MSG_NOSIGNAL); });
}

// A plain blocking TCP peer on loopback, written against the system alone.
class RawPeer {
public:
    RawPeer() { m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
    ~RawPeer() { Close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int Fd() const { return m_fd; }

    bool Connect(UINT port)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
            return false;
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    bool Send(const BYTE* p, std::size_t n) { return SendAll(m_fd, p, n); }
    bool Send(const Bytes& b) { return Send(b.data(), b.size()); }
    // Reads exactly n bytes; false on end of stream or error.
    bool ReceiveExactly(BYTE* p, std::size_t n)
    {
        const int fd = m_fd;
        return Whole(p, n, [fd](BYTE* at, std::size_t left) { return recv(fd, at, left, 0); });
    }
    // Closes with a reset: SO_LINGER on with a time of 0.
    void Reset()
    {
        linger l{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// A plain listening socket on an ephemeral loopback port.
class RawListener {
public:
    explicit RawListener(int backlog = 16)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        m_ok = bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
               listen(m_fd, backlog) == 0 &&
               getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        m_port = ntohs(sa.sin_port);
    }
    ~RawListener() { close(m_fd); }
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    bool Ok() const { return m_ok; }
    UINT Port() const { return m_port; }
    int Fd() const { return m_fd; }
    // One pending connection within timeoutMs, or -1.
    int Accept(int timeoutMs = static_cast<int>(kDeadline.count()))
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return -1;
        return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int m_fd = -1;
    UINT m_port = 0;
    bool m_ok = false;
};

// The soft descriptor limit, raised or lowered for one test and put back afterwards.
class DescriptorLimit {
public:
    DescriptorLimit() { getrlimit(RLIMIT_NOFILE, &m_saved); }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

    rlim_t Hard() const { return m_saved.rlim_max; }
    rlim_t Soft() const { return m_saved.rlim_cur; }
    bool SetSoft(rlim_t soft)
    {
        rlimit r = m_saved;
        r.rlim_cur = soft;
        return setrlimit(RLIMIT_NOFILE, &r) == 0;
    }

private:
    rlimit m_saved{};
};

// The descriptors this process has open, and the highest of them.
inline int OpenDescriptors(int* highest = nullptr)
{
    int n = 0, top = -1;
    if (DIR* d = opendir("/proc/self/fd")) {
        const int own = dirfd(d);
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const int fd = std::atoi(e->d_name);
            if (fd == own)
                continue;
            ++n;
            top = fd > top ? fd : top;
        }
        closedir(d);
    }
    if (highest)
        *highest = top;
    return n;
}

}  // namespace fault_test
