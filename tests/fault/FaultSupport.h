#pragma once

// Helpers of the fault and load tests: the CPU clock of a thread (to tell a waiting thread
// from a spinning one), the bytes a socket holds unread or unsent, and descriptor limits;
// with the shared ones (wire encoders written from the two wire formats alone, plain POSIX
// peers that can reset or half-send) under the suite's names.

#include <socketlib/platform/AsyncSocket.h>
#include <socketlib/platform/Types.h>

#include "support/Bytes.h"
#include "support/LoopThread.h"
#include "support/RawTcp.h"
#include "support/TcpTestSupport.h"
#include "support/Wait.h"
#include "support/WireBytes.h"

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
using testing_support::RawListener;
using testing_support::RawPeer;
using testing_support::SendAll;
using testing_support::SetBuffer;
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
