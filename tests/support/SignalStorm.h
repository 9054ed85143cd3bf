#pragma once

// Signals that interrupt a thread's system calls again and again, for the tests that make
// sure that nothing gives up on EINTR. POSIX only.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace testing_support {

// Installs `handler` for SIGUSR1 without SA_RESTART, so that an interrupted system call fails
// with EINTR; the previous handler is back once this is destroyed.
class InterruptingHandler {
public:
    explicit InterruptingHandler(void (*handler)(int))
    {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART
        m_ok = sigaction(SIGUSR1, &action, &m_previous) == 0;
    }
    ~InterruptingHandler()
    {
        if (m_ok)
            sigaction(SIGUSR1, &m_previous, nullptr);
    }
    InterruptingHandler(const InterruptingHandler&) = delete;
    InterruptingHandler& operator=(const InterruptingHandler&) = delete;

    bool Ok() const { return m_ok; }

private:
    struct sigaction m_previous {};
    bool m_ok = false;
};

// Sends SIGUSR1 to one thread every `gap` until destroyed, at most kMaxSignals times and
// for at most kMaxTime: often enough to hit every wait many times. The target must outlive
// the storm.
class SignalStorm {
public:
    static constexpr int kMaxSignals = 400000;
    static constexpr std::chrono::seconds kMaxTime{60};

    explicit SignalStorm(pthread_t target,
                         std::chrono::microseconds gap = std::chrono::microseconds(100))
        : m_thread([this, target, gap] {
              const auto end = std::chrono::steady_clock::now() + kMaxTime;
              for (int i = 0; i < kMaxSignals && !m_stop && std::chrono::steady_clock::now() < end;
                   ++i) {
                  pthread_kill(target, SIGUSR1);
                  std::this_thread::sleep_for(gap);  // the storm's pace, not a wait
              }
          })
    {
    }
    ~SignalStorm()
    {
        m_stop = true;
        m_thread.join();
    }
    SignalStorm(const SignalStorm&) = delete;
    SignalStorm& operator=(const SignalStorm&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace testing_support
