#include <tools/common/SignalWatcher.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

// The signals are blocked in every thread and the watching thread takes them with
// sigwaitinfo, so no code runs in a signal handler.

namespace tools {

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

void WriteError(const char* text)
{
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
}

}  // namespace

void SignalWatcher::BlockSignals()
{
    const sigset_t set = EndSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWatcher::SignalWatcher(const char* program, std::function<void()> onSignal)
    : m_program(program),
      m_onSignal(std::move(onSignal))
{
    BlockSignals();
    m_thread = std::thread([this] { Run(); });
}

SignalWatcher::~SignalWatcher()
{
    m_stopping = true;
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

void SignalWatcher::ForceExit(const char* why) const
{
    // Only async-signal-safe calls: other threads may hold any lock, stdio's included.
    WriteError(m_program);
    WriteError(": ");
    WriteError(why);
    _exit(1);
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
        if (errno == EAGAIN)
            ForceExit("could not end cleanly in time: exiting at once\n");
    }
}

}  // namespace tools
