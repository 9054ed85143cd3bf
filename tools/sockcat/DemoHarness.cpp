/*
 * Runs the two ends of a demo kind against each other and gathers one outcome from them. RunEnds
 * starts a thread per end and hands both the same Run, into which they report checked messages,
 * endpoint counts and failures. An end waits in PumpUntil, which turns its own thread's loop in
 * short slices and gives up once either end has failed or the deadline has passed. The Run is read
 * into an Outcome after both ends finish or are declared stuck.
 */
#include "DemoHarness.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>

namespace sockcat::demo {

namespace {
// How long past its deadline a kind's ends may take to give up before they count as stuck.
constexpr auto kGrace = std::chrono::seconds(10);
// Longest single wait of PumpUntil, so that a failure of the other end is seen promptly.
constexpr int kPumpSliceMs = 20;
}  // namespace

Sample MakeSample(WORD type, std::size_t length, std::uint32_t seed)
{
    Sample sample;
    sample.type = type;
    sample.bytes.resize(length);
    std::uint32_t x = seed * 2654435761u + 1;  // xorshift32: cheap, and no two seeds alike
    for (auto& b : sample.bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<BYTE>(x >> 24);
    }
    return sample;
}

// Type and length are compared first, so memcmp never reads past either buffer; an empty message
// matches without its data pointer being touched.
bool SameMessage(const Sample& expected, WORD type, const BYTE* data, DWORD length)
{
    return type == expected.type && length == expected.bytes.size() &&
           (length == 0 || std::memcmp(data, expected.bytes.data(), length) == 0);
}

void Run::Fail(const std::string& why)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_failed)
        m_failure = why;
    // Set under the same lock as the text, so Result never pairs a failure with a missing reason;
    // waiting ends read the atomic flag without locking.
    m_failed = true;
}

void Run::Count(const S_SOCKSTATS& stats)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    socketlib::AddStats(m_stats, stats);
}

Outcome Run::Result() const
{
    Outcome outcome;
    outcome.messages = m_messages;
    outcome.bytes = m_bytes;
    std::lock_guard<std::mutex> lock(m_mutex);
    outcome.stats = m_stats;
    outcome.passed = !m_failed;
    outcome.failure = m_failure;
    return outcome;
}

bool Run::PumpUntil(const std::function<bool()>& done, const char* what)
{
    auto& loop = socketlib::EventLoop::Current();
    // The condition is tested before failure and deadline, so a wait that is already satisfied
    // succeeds even after either.
    while (!done()) {
        if (m_failed)
            return false;
        if (std::chrono::steady_clock::now() >= m_deadline) {
            Fail(std::string("timed out waiting for ") + what);
            return false;
        }
        loop.RunOnce(kPumpSliceMs);
    }
    return true;
}

Outcome RunEnds(std::chrono::seconds limit, const EndFn& first, const EndFn& second, bool& stuck)
{
    // Shared with the end threads, which may outlive this call when they are stuck.
    struct State {
        explicit State(std::chrono::steady_clock::time_point deadline) : run(deadline) {}
        Run run;
        std::mutex mutex;
        std::condition_variable finished;
        int running = 2;
    };
    const auto start = std::chrono::steady_clock::now();
    auto state = std::make_shared<State>(start + limit);

    auto launch = [state](EndFn end) {
        return std::thread([state, end = std::move(end)] {
            end(state->run);
            std::lock_guard<std::mutex> lock(state->mutex);
            --state->running;
            state->finished.notify_all();
        });
    };
    std::thread a = launch(first);
    std::thread b = launch(second);

    std::unique_lock<std::mutex> lock(state->mutex);
    // With a limit of 30 s, this gives up 40 s after the start. The predicate also covers ends
    // that finished before the wait began.
    stuck = !state->finished.wait_until(lock, start + limit + kGrace,
                                        [&] { return state->running == 0; });
    lock.unlock();
    if (stuck) {
        // If an end already recorded a failure, such as a timeout, that text stays.
        state->run.Fail("an end did not finish");
        // Destroying a joinable std::thread would terminate the process.
        a.detach();
        b.detach();
    } else {
        a.join();
        b.join();
    }
    Outcome outcome = state->run.Result();
    outcome.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return outcome;
}

}  // namespace sockcat::demo
