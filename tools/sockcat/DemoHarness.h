#pragma once

// What every demo kind is made of: two ends, each on a thread of its own with its own
// notification loop (a blocking send does not turn the loop, so the ends that talk to each
// other cannot share a thread), sample messages to send, and a shared record of what was
// checked and of the first failure. Every wait has the kind's deadline.

#include <socketlib/platform/EventLoop.h>
#include <socketlib/platform/Types.h>
#include <socketlib/wire/SocketStats.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace sockcat::demo {

struct Outcome {
    bool passed = true;
    std::uint64_t messages = 0;  // messages checked byte for byte, at either end
    std::uint64_t bytes = 0;     // their bytes
    double seconds = 0;
    std::string failure;  // the first failure, empty when passed
    S_SOCKSTATS stats{};  // the endpoints' counts, both ends together
};

// A message the demo sends, with bytes that are made to be told apart.
struct Sample {
    WORD type = 0;
    std::vector<BYTE> bytes;
};
// One sample of `length` bytes and data type `type`; `seed` makes the bytes differ.
Sample MakeSample(WORD type, std::size_t length, std::uint32_t seed);

// A message as it arrived: "what" names it in failure texts.
bool SameMessage(const Sample& expected, WORD type, const BYTE* data, DWORD length);

// The shared state of one run of a kind; both ends report into it. Thread safe.
class Run {
public:
    explicit Run(std::chrono::steady_clock::time_point deadline) : m_deadline(deadline) {}

    // Records a failure (the first one is kept) and makes every later wait of either end
    // give up at once.
    void Fail(const std::string& why);
    bool Failed() const { return m_failed; }
    void Checked(std::uint64_t bytes)
    {
        m_messages += 1;
        m_bytes += bytes;
    }
    // Adds an endpoint's counts (as its end finishes) to the kind's.
    void Count(const S_SOCKSTATS& stats);
    std::chrono::steady_clock::time_point Deadline() const { return m_deadline; }
    Outcome Result() const;

    // Turns the calling thread's loop until done() holds. False (with a failure recorded,
    // naming `what`) when the deadline passes or the other end has failed.
    bool PumpUntil(const std::function<bool()>& done, const char* what);
    // Waits for a value from the other end. False as PumpUntil.
    template <class T>
    bool Await(std::future<T>& future, T& value, const char* what)
    {
        while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            if (m_failed)
                return false;
            if (std::chrono::steady_clock::now() >= m_deadline) {
                Fail(std::string("timed out waiting for ") + what);
                return false;
            }
        }
        value = future.get();
        return true;
    }

private:
    const std::chrono::steady_clock::time_point m_deadline;
    std::atomic<bool> m_failed{false};
    std::atomic<std::uint64_t> m_messages{0};
    std::atomic<std::uint64_t> m_bytes{0};
    mutable std::mutex m_mutex;
    std::string m_failure;
    S_SOCKSTATS m_stats{};
};

using EndFn = std::function<void(Run&)>;

// Runs the two ends of a kind, each on a new thread, and returns when both have returned.
// An end that is still running well after the deadline (stuck inside a blocking call)
// cannot be joined: the outcome then says so and `stuck` is set, and the caller must end
// the process once it has reported.
Outcome RunEnds(std::chrono::seconds limit, const EndFn& first, const EndFn& second, bool& stuck);

// A demo kind: a name for the table and a run.
struct Kind {
    const char* name;
    std::function<Outcome(bool& stuck)> run;
};

// The kinds of each endpoint family, in table order.
std::vector<Kind> TcpKinds();
std::vector<Kind> McastKinds();  // on interface 127.0.0.1 only

}  // namespace sockcat::demo
