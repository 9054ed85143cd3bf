/*
 * Drives one run on the loop thread and settles its exit code. Run alternates between its own
 * checks (idle time, waiting callbacks, statistics) and the event loop, sleeping no longer than
 * the nearest deadline. Input reaches the endpoint through InputPump, whose reader callbacks post
 * each message to the loop, where it is sent and then reported back to the reader. Finish and
 * RequestStop set state and quit the loop, so that Run sees the change when it goes round.
 * InputPump::Stop takes Run's result and may turn a 0 into a failure for input left over.
 */
#include "Session.h"

#include "ErrorText.h"

#include <tools/common/StatsLine.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace sockcat {

Session::Session(const Options& options, MessageOutput& output)
    : m_options(options),
      m_output(output),
      m_loop(socketlib::EventLoop::Current())
{
}

void Session::Finish(int exitCode)
{
    if (!m_finished) {
        m_finished = true;
        m_exitCode = exitCode;
    }
    m_loop.Quit();
}

void Session::ConnectionEnded(const std::string& name, int error)
{
    // Finish(0) after an earlier Finish keeps the earlier code. Otherwise, with --count 5 and 3
    // messages received, the test fails and the run ends with kExitCountShort.
    if (m_finished || !m_options.count || m_received >= *m_options.count) {
        Finish(0);
        return;
    }
    const std::string why = error != 0 ? ": " + DescribeError(error) : std::string();
    std::fprintf(stderr,
                 "sockcat: %s: connection ended after %llu of %llu messages (--count %llu)%s\n",
                 name.c_str(), static_cast<unsigned long long>(m_received),
                 static_cast<unsigned long long>(*m_options.count),
                 static_cast<unsigned long long>(*m_options.count), why.c_str());
    Finish(kExitCountShort);
}

namespace {

// Nothing is open yet that a clean end would close, and nothing has been written.
[[noreturn]] void ExitInterrupted()
{
    std::fputs("sockcat: interrupted while connecting\n", stderr);
    std::fflush(stderr);
    // Skips destructors and exit handlers, since the loop thread may still be held in the connect;
    // hence the explicit flush above.
    std::_Exit(kExitInterrupted);
}

}  // namespace

void Session::ExitAtOnceOnStop(bool on)
{
    m_exitAtOnce = on;
    // A request that came just before, and saw it off, is taken now: one of the two sees the
    // other's flag.
    if (on && m_stopRequested)
        ExitInterrupted();
}

void Session::RequestStop()
{
    // Set before m_exitAtOnce is read, the reverse of ExitAtOnceOnStop; in another order both
    // threads could miss the other's flag.
    m_stopRequested = true;
    if (m_exitAtOnce)
        ExitInterrupted();
    m_loop.Quit();
}

void Session::OutputClosed()
{
    // Posted because m_finished and the exit code belong to the loop thread.
    m_loop.Post([this] {
        if (!m_finished)
            std::fprintf(stderr, "sockcat: standard output was closed\n");
        Finish(1);
    });
}

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration Seconds(double seconds)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double SecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

void Session::WriteStats(bool summary, Clock::time_point now)
{
    const S_SOCKSTATS counts = m_readStats();
    const double elapsed = SecondsBetween(m_started, now);
    const std::string line =
        summary ? tools::FormatStatsLine("summary", elapsed, elapsed, S_SOCKSTATS{}, counts)
                : tools::FormatStatsLine("stats", elapsed, SecondsBetween(m_windowStart, now),
                                         m_windowCounts, counts);
    std::fprintf(stderr, "sockcat: %s\n", line.c_str());
    // The next period starts now, not when this line was due: with --stats 2, a line written at
    // 2.3 s puts the next at 4.3 s.
    m_windowStart = now;
    m_windowCounts = counts;
}

void Session::When(std::function<bool()> ready, std::function<void()> then)
{
    if (ready())
        then();
    else {
        m_waiting.push_back({std::move(ready), std::move(then)});
        m_loop.Quit();  // Run goes round, and looks again within kCheckMs
    }
}

void Session::RunReady()
{
    // A `then` may add another; each is taken off before it runs.
    for (std::size_t i = 0; i < m_waiting.size();) {
        if (!m_waiting[i].ready()) {
            ++i;
            continue;
        }
        // Moved to a local because `then` may call When, and growing the vector would destroy a
        // callable still running inside it. The index stays, as the erase slides the next entry
        // into its place.
        const std::function<void()> then = std::move(m_waiting[i].then);
        m_waiting.erase(m_waiting.begin() + static_cast<std::ptrdiff_t>(i));
        then();
    }
}

bool Session::RunUntil(const std::function<bool()>& done)
{
    while (!done()) {
        if (m_stopRequested)
            return false;
        m_loop.RunFor(kCheckMs);
    }
    return true;
}

int Session::Run()
{
    const bool stats = m_options.statsSeconds && m_readStats;
    m_started = m_windowStart = m_lastActivity = Clock::now();
    if (stats)
        m_windowCounts = m_readStats();
    while (!m_finished && !m_stopRequested) {
        std::optional<Clock::time_point> wake;
        const auto now = Clock::now();
        if (m_options.idleSeconds) {
            // Input on its way out is never cut short: the time counts from its end.
            if (m_input && m_input->Holding())
                m_lastActivity = now;
            // Messages need not wake Run: with --idle 5 and activity at 12 s it wakes at 17 s, and
            // if a message came at 16 s it waits again until 21 s.
            const auto idleEnd = m_lastActivity + Seconds(*m_options.idleSeconds);
            if (now >= idleEnd) {
                Finish(0);
                break;
            }
            wake = idleEnd;
        }
        RunReady();
        if (!m_waiting.empty()) {
            const auto check = now + std::chrono::milliseconds(kCheckMs);
            wake = wake ? std::min(*wake, check) : check;
        }
        if (stats) {
            auto due = m_windowStart + Seconds(*m_options.statsSeconds);
            if (now >= due) {
                WriteStats(false, now);
                // WriteStats has moved the window; the old due time is past and would make the
                // wait zero.
                due = m_windowStart + Seconds(*m_options.statsSeconds);
            }
            wake = wake ? std::min(*wake, due) : due;
        }
        if (!wake) {
            m_loop.Run();
            continue;
        }
        // The clock is read afresh because the callbacks and the statistics took time, so the
        // result can be negative and is clamped. Rounding up turns 0.4 ms into 1; truncation would
        // spin on zero waits until the deadline.
        const double waitMs =
            std::chrono::duration<double, std::milli>(*wake - Clock::now()).count();
        constexpr double kLongestWaitMs = 3600e3;  // keeps the count an int; the loop goes round
        m_loop.RunFor(static_cast<int>(std::ceil(std::clamp(waitMs, 0.0, kLongestWaitMs))));
    }
    // Dropped without being run: they can hold pointers to connections that go before the session
    // does.
    m_waiting.clear();
    if (stats)
        WriteStats(true, Clock::now());
    return m_stopRequested && !m_finished ? 0 : m_exitCode;
}

InputPump::InputPump(Session& session, InputReader::Format format,
                     std::function<void(const Message&)> send, std::function<void()> onEnd)
    : m_session(session),
      m_send(std::move(send)),
      m_onEnd(std::move(onEnd)),
      m_reader(
          format,
          [this](std::shared_ptr<Message> message) {
              // Runs on the reader thread; the captured shared_ptr keeps the message alive until
              // the loop thread gets to it.
              m_session.Loop().Post([this, message] {
                  if (m_session.Finished())
                      return;  // left unsent: Stop tells
                  m_send(*message);
                  ++m_sent;
                  // Noted after the send, so time spent in a blocking send does not count as idle.
                  m_session.InputTaken();
                  m_reader.Done();
              });
          },
          [this] {
              m_session.Loop().Post([this] {
                  if (m_session.Finished())
                      return;
                  m_session.InputTaken();
                  m_onEnd();
              });
          },
          [this] { m_session.Loop().Post([this] { m_session.Finish(kExitInputUnsent); }); })
{
    m_session.WatchInput(this);
}

int InputPump::Stop(int code)
{
    m_reader.Stop();
    // The session can outlive the pump, so its pointer is cleared here.
    m_session.WatchInput(nullptr);
    if (code != 0 || m_session.StopRequested() || !m_reader.Unsent())
        return code;
    std::fprintf(stderr, "sockcat: the run ended with input still unsent\n");
    return kExitInputUnsent;
}

bool InputFormatOf(const Options& options, std::size_t maxLength, InputReader::Format& format)
{
    format.maxLength = maxLength;
    if (!options.raw)
        return true;
    format.rawType = options.rawType;
    // The default chunk of 65536 shrinks silently to a smaller maxLength, but a --chunk the user
    // gave is refused below rather than shortened.
    format.chunk = std::min(options.chunk.value_or(Options::kDefaultChunk), maxLength);
    if (options.chunk && *options.chunk > maxLength) {
        std::fprintf(stderr, "sockcat: --chunk %zu is longer than a message here can be (%zu)\n",
                     *options.chunk, maxLength);
        return false;
    }
    return true;
}

}  // namespace sockcat
