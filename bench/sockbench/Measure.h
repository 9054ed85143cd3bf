#pragma once

// What every sockbench run measures, and the little machinery to measure it: clocks, the
// gate through which the sender learns that the warm-up has arrived, the tally that the
// receiver keeps, the latency histogram of the round-trip workload, and the phases of a
// run that every peer goes through the same way.

#include "Link.h"

#include <tools/common/LinuxHost.h>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sockbench {

inline std::uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

inline std::uint64_t ClockNs(clockid_t id)
{
    timespec ts;
    if (clock_gettime(id, &ts) != 0)
        return 0;
    return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

// The processor-time clock of the calling thread, readable from any thread of the process.
inline clockid_t ThisThreadClock()
{
    clockid_t id = CLOCK_THREAD_CPUTIME_ID;
    pthread_getcpuclockid(pthread_self(), &id);
    return id;
}

// The outcome of one run of one peer.
struct RunResult {
    double seconds = 0;          // the timed phase; set from beginNs and endNs where both sides
    std::uint64_t beginNs = 0;   // meet: the first timed send (CLOCK_MONOTONIC, system-wide)
    std::uint64_t endNs = 0;     // the last timed arrival
    std::uint64_t messages = 0;  // delivered in the timed phase
    std::uint64_t bytes = 0;     // message bytes delivered in the timed phase
    double txCpuNs = 0, rxCpuNs = 0, procCpuNs = 0;
    // Round trips: percentiles of this run, nanoseconds.
    double p50 = 0, p99 = 0, p999 = 0, maxNs = 0;
    std::uint64_t stalls = 0;  // round trips over 20 ms
    // Datagrams: what was offered and what arrived whole.
    std::uint64_t offered = 0;
    std::uint64_t whole = 0;    // messages delivered complete (1 MiB workload)
    std::uint64_t partial = 0;  // messages delivered short
    double offeredSeconds = 0;  // how long the sender took to offer them
    std::uint64_t offeredBytes = 0;
    // Peak resident memory above the size at the start: of the process of the role that
    // starts first (the listener), and the largest of the other roles' processes (0 when
    // the roles share one process).
    std::uint64_t peakRssBytes = 0, otherPeakRssBytes = 0;
    // Scale: connections made, how long the listener took to accept all of them from the
    // moment the clients began, and the listener's heap and resident memory for them once
    // each had sent one message.
    std::uint64_t connections = 0, acceptNs = 0, acceptCpuNs = 0;
    std::uint64_t listenOverflows = 0;  // the system's count, over the burst
    // Of txCpuNs, the part in user space (the system's account of the thread, in ticks).
    double txUserNs = 0;
    // Slow viewers: the healthy (reading) viewers, the fewest messages any of them got, the
    // messages the listener's queues dropped, and how much its resident memory grew at the
    // most over the timed phase.
    std::uint64_t healthy = 0, minClientMessages = 0, queueDropped = 0;
    std::int64_t peakGrowthBytes = 0;
    std::int64_t idleHeapBytes = 0, idleRssBytes = 0;
    std::string error;  // non-empty: the run failed

    double MsgsPerSec() const { return seconds > 0 ? double(messages) / seconds : 0; }
    double MBPerSec() const { return seconds > 0 ? double(bytes) / seconds / 1e6 : 0; }
    double TxCpuPerMsg() const { return messages ? txCpuNs / double(messages) : 0; }
    double RxCpuPerMsg() const { return messages ? rxCpuNs / double(messages) : 0; }
    double ProcCpuPerMsg() const { return messages ? procCpuNs / double(messages) : 0; }
};

// The process's peak resident memory over a span, above what it held when the span began:
// freed heap goes back to the system first, then the high-water mark is brought down to the
// current size and read back at the end. 0 where the system does not offer either.
class PeakRss {
public:
    void Start()
    {
        tools::ReturnFreeHeap();
        tools::ResetPeakResident();
        m_baseKb = std::max(0L, tools::ResidentKb());
    }
    std::uint64_t StopBytes() const
    {
        const long peakKb = tools::PeakResidentKb();
        return peakKb > m_baseKb ? static_cast<std::uint64_t>(peakKb - m_baseKb) * 1024 : 0;
    }

private:
    long m_baseKb = 0;
};

// Names the calling thread (at most 15 characters), so that a profile tells the peers apart.
inline void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// The processor time of the calling thread over a span of its own work.
class CpuSpan {
public:
    void Start() { m_start = ClockNs(CLOCK_THREAD_CPUTIME_ID); }
    std::uint64_t Stop() const { return ClockNs(CLOCK_THREAD_CPUTIME_ID) - m_start; }

private:
    std::uint64_t m_start = 0;
};

// The sending side's part of a timed phase: when it began, the processor time of the
// sending thread over its sends, and that of its whole process (I/O threads included) from
// the start to the end of the phase.
class SendSpan {
public:
    void Begin()
    {
        m_proc0 = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
        m_cpu.Start();
        m_begin = NowNs();
    }
    // The last send has returned.
    void EndSends() { m_txCpu = m_cpu.Stop(); }
    // The phase is over (the last message has arrived).
    RunResult Result() const;

private:
    CpuSpan m_cpu;
    std::uint64_t m_begin = 0, m_proc0 = 0, m_txCpu = 0;
};

// A one-shot event with a deadline.
class Gate {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // False when the deadline passed first.
    bool Wait(std::chrono::milliseconds deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [this] { return m_open; });
    }
    bool IsOpen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_open;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

// What a receiver counts: messages and their bytes, a check that each has the expected
// length, and the two moments the sender waits for (the warm-up is in, the last message is
// in), which go to it over the link when one is given. One receiving thread adds; others
// only wait and read afterwards.
class Tally {
public:
    Tally(std::uint64_t warm, std::uint64_t total, std::uint64_t expectLen, Link* toSender)
        : m_warm(warm),
          m_total(total),
          m_expectLen(expectLen),
          m_toSender(toSender)
    {
    }
    // True for the last expected message.
    bool Add(std::uint64_t len)
    {
        const std::uint64_t n = m_count.load(std::memory_order_relaxed) + 1;
        m_count.store(n, std::memory_order_relaxed);
        m_bytes += len;
        // Warm-up messages may have any length.
        if (n > m_warm && len != m_expectLen)
            m_bad = true;
        if (n == m_warm) {
            m_proc0 = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
            m_cpu.Start();
            if (m_toSender)
                m_toSender->Send(Signal::WarmedUp, n);
        }
        if (n == m_total) {
            m_tLast = NowNs();
            m_rxCpu = m_cpu.Stop();
            m_procCpu = ClockNs(CLOCK_PROCESS_CPUTIME_ID) - m_proc0;
            if (m_toSender)
                m_toSender->Send(Signal::Done, n);
            done.Open();
            return true;
        }
        return false;
    }
    std::uint64_t Count() const { return m_count.load(std::memory_order_relaxed); }
    std::uint64_t Total() const { return m_total; }
    // The receiving side's figures: the timed messages (messages of them, carrying bytes),
    // when the last arrived, the processor time of the adding thread and of its process from
    // the end of the warm-up to the last message.
    RunResult Result(std::uint64_t messages, std::uint64_t bytes) const;

    Gate done;

private:
    const std::uint64_t m_warm, m_total, m_expectLen;
    Link* const m_toSender;
    std::atomic<std::uint64_t> m_count{0};
    std::uint64_t m_bytes = 0;
    bool m_bad = false;
    std::uint64_t m_tLast = 0;
    CpuSpan m_cpu;
    std::uint64_t m_rxCpu = 0, m_proc0 = 0, m_procCpu = 0;
};

// Round-trip times in nanoseconds, in buckets of 1/64 of a power of two (under 1.6% wide),
// so a percentile reads back within that precision whatever the range.
class Histogram {
public:
    void Add(std::uint64_t ns)
    {
        ++m_buckets[Index(ns)];
        ++m_count;
        m_max = std::max(m_max, ns);
    }
    std::uint64_t Count() const { return m_count; }
    std::uint64_t Max() const { return m_max; }
    // The upper edge of the bucket holding the q-quantile (0 < q <= 1).
    double Percentile(double q) const
    {
        if (m_count == 0)
            return 0;
        const std::uint64_t rank =
            std::max<std::uint64_t>(1, std::uint64_t(q * double(m_count) + 0.5));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < m_buckets.size(); ++i) {
            seen += m_buckets[i];
            if (seen >= rank)
                return std::min(double(UpperEdge(i)), double(m_max));
        }
        return double(m_max);
    }
    std::uint64_t CountAbove(std::uint64_t ns) const
    {
        std::uint64_t n = 0;
        for (std::size_t i = Index(ns) + 1; i < m_buckets.size(); ++i)
            n += m_buckets[i];
        return n;
    }

private:
    static constexpr int kSubBits = 6;
    static std::size_t Index(std::uint64_t ns)
    {
        if (ns < (1u << kSubBits))
            return std::size_t(ns);
        const int top = 63 - __builtin_clzll(ns);  // >= kSubBits
        const int shift = top - kSubBits;
        const std::uint64_t sub = (ns >> shift) & ((1u << kSubBits) - 1);
        return std::size_t((shift + 1) << kSubBits) + std::size_t(sub);
    }
    static std::uint64_t UpperEdge(std::size_t index)
    {
        if (index < (1u << kSubBits))
            return index;
        const int shift = int(index >> kSubBits) - 1;
        const std::uint64_t sub = index & ((1u << kSubBits) - 1);
        return (((std::uint64_t(1) << kSubBits) | sub) + 1) << shift;
    }
    std::array<std::uint64_t, (64 - kSubBits + 1) << kSubBits> m_buckets{};
    std::uint64_t m_count = 0;
    std::uint64_t m_max = 0;
};

// The client's figures of a finished round-trip run: count timed round trips of size-byte
// messages, the last reply back at tLast.
RunResult RoundTripResult(const SendSpan& span, std::uint64_t tLast, std::uint64_t count,
                          std::uint32_t size, const Histogram& histogram);

inline double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// How long a run may take before sockbench gives up on it (a hang is a defect, not a
// figure): generous, so that a loaded machine never trips it.
inline std::chrono::milliseconds RunDeadline() { return std::chrono::milliseconds(120000); }

// Ends the program after a run that cannot finish: its threads are blocked for good.
[[noreturn]] void Abandon(const std::string& what);

// The echoing server's figures of a round-trip run, once the client says that its last reply
// is in (until then the reply may still be on its way): the echoing thread's processor time.
RunResult EchoResult(Link& toClient, const Tally& tally);

// The sender's side of a one-way run, whatever the transport: warm messages of warmSize
// bytes, the wait until the receiver has them all (so that the timed phase starts from a
// connection in its steady state), count timed messages of size bytes, then a wait for the
// last one to arrive, which keeps the sender's end open until then. send(bytes) sends one
// message; flush() waits until what send left queued has gone out.
struct NothingQueued {
    void operator()() const {}
};
template <class Send, class Flush = NothingQueued>
RunResult SendWarmThenTimed(Link& toReceiver, std::uint64_t warm, std::uint32_t warmSize,
                            std::uint64_t count, std::uint32_t size, Send&& send,
                            Flush&& flush = Flush{})
{
    for (std::uint64_t i = 0; i < warm; ++i)
        send(warmSize);
    flush();
    toReceiver.Await(Signal::WarmedUp);
    SendSpan span;
    span.Begin();
    for (std::uint64_t i = 0; i < count; ++i)
        send(size);
    flush();
    span.EndSends();
    toReceiver.Await(Signal::Done);
    return span.Result();
}

// The client's side of a round-trip run over a blocking transport: warm round trips, then
// count timed ones of size-byte messages, each timed into the histogram. roundTrip() sends
// one request and waits for its reply. The server hears when the last reply is in.
template <class RoundTrip>
RunResult TimedRoundTrips(Link& toServer, std::uint64_t warm, std::uint64_t count,
                          std::uint32_t size, RoundTrip&& roundTrip)
{
    Histogram histogram;
    for (std::uint64_t i = 0; i < warm; ++i)
        roundTrip();
    std::uint64_t tLast = 0;
    SendSpan span;
    span.Begin();
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t sentAt = NowNs();
        roundTrip();
        tLast = NowNs();
        histogram.Add(tLast - sentAt);
    }
    span.EndSends();
    toServer.Send(Signal::Done);
    return RoundTripResult(span, tLast, count, size, histogram);
}

}  // namespace sockbench
