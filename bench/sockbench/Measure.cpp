/*
 * Turns the clock readings and counts of a finished run into RunResult records, each function
 * filling just the fields its side measured.
 */
#include "Measure.h"

namespace sockbench {

RunResult SendSpan::Result() const
{
    RunResult r;
    r.beginNs = m_begin;
    r.txCpuNs = double(m_txCpu);
    // The process clock is read here, not in EndSends, so a late call also counts work done after
    // the phase.
    r.procCpuNs = double(ClockNs(CLOCK_PROCESS_CPUTIME_ID) - m_proc0);
    return r;
}

RunResult Tally::Result(std::uint64_t messages, std::uint64_t bytes) const
{
    RunResult r;
    r.endNs = m_tLast;
    r.messages = messages;
    r.bytes = bytes;
    r.rxCpuNs = double(m_rxCpu);
    r.procCpuNs = double(m_procCpu);
    if (m_bad)
        r.error = "wrong message length";
    return r;
}

RunResult EchoResult(Link& toClient, const Tally& tally)
{
    toClient.Await(Signal::Done);
    RunResult r;
    r.rxCpuNs = tally.Result(0, 0).rxCpuNs;
    return r;
}

RunResult RoundTripResult(const SendSpan& span, std::uint64_t tLast, std::uint64_t count,
                          std::uint32_t size, const Histogram& histogram)
{
    RunResult r = span.Result();
    r.endNs = tLast;
    r.messages = count;
    // Request and reply both count: 1000 trips of 64 bytes give 128000.
    r.bytes = 2 * count * size;
    r.p50 = histogram.Percentile(0.50);
    r.p99 = histogram.Percentile(0.99);
    r.p999 = histogram.Percentile(0.999);
    r.maxNs = double(histogram.Max());
    // Skips the bucket that holds 20 ms, so counting starts at 20185088 ns.
    r.stalls = histogram.CountAbove(20000000);
    return r;
}

}  // namespace sockbench
