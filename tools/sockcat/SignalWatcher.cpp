/*
 * Waits for the end signals on a dedicated thread, so the callback runs as ordinary code. The
 * constructor blocks the signals and starts Run, which calls back once and then times the
 * shutdown. The destructor wakes that thread through m_stopping and a SIGTERM of its own.
 */
#include "SignalWatcher.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace sockcat {

namespace {

constexpr int kGraceSeconds = 5;

sigset_t EndSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

[[noreturn]] void ForceExit(const char* why)
{
    // Only async-signal-safe calls: other threads may hold any lock.
    const char prefix[] = "sockcat: ";
    [[maybe_unused]] ssize_t n = ::write(2, prefix, sizeof prefix - 1);
    n = ::write(2, why, std::strlen(why));
    _exit(1);
}

}  // namespace

void SignalWatcher::BlockSignals()
{
    const sigset_t set = EndSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(std::function<void()> onSignal) : m_onSignal(std::move(onSignal))
{
    // Must come before the thread starts: it inherits this mask, and sigwaitinfo needs the signals
    // blocked.
    BlockSignals();
    m_thread = std::thread([this] { Run(); });
}

SignalWatcher::~SignalWatcher()
{
    // Set before the kill, so that the woken thread does not take this SIGTERM for a user's second
    // signal.
    m_stopping = true;
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

void SignalWatcher::Run()
{
    const sigset_t set = EndSignals();
    int signal = 0;
    while ((signal = sigwaitinfo(&set, nullptr)) < 0 && errno == EINTR) {
    }
    if (m_stopping || signal < 0)
        return;
    m_onSignal();

    const timespec grace{kGraceSeconds, 0};
    for (;;) {
        const int again = sigtimedwait(&set, nullptr, &grace);
        if (m_stopping)
            return;
        if (again > 0)
            ForceExit("second signal: exiting at once\n");
        // An interrupted wait (EINTR) matches neither test and starts a new full grace period.
        if (errno == EAGAIN)
            ForceExit("could not end cleanly in time: exiting at once\n");
    }
}

}  // namespace sockcat
