#include <tools/common/SignalWatcher.h>

#include <windows.h>

#include <cstdio>

// The console's Ctrl-C and Ctrl-Break, and the closing of the console, stand in for SIGINT
// and SIGTERM. The system calls the handler on a thread of its own; it only wakes the
// watching thread.

namespace tools {

namespace {

constexpr DWORD kGraceMs = 5000;

// The watcher's event while one exists; set by the console handler.
HANDLE g_signalled = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (g_signalled)
            SetEvent(g_signalled);
        return TRUE;
    default: return FALSE;
    }
}

}  // namespace

void SignalWatcher::BlockSignals() {}

SignalWatcher::SignalWatcher(const char* program, std::function<void()> onSignal)
    : m_program(program),
      m_onSignal(std::move(onSignal))
{
    g_signalled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    m_thread = std::thread([this] { Run(); });
}

SignalWatcher::~SignalWatcher()
{
    m_stopping = true;
    SetEvent(g_signalled);
    m_thread.join();
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    CloseHandle(g_signalled);
    g_signalled = nullptr;
}

void SignalWatcher::ForceExit(const char* why) const
{
    std::fprintf(stderr, "%s: %s", m_program, why);
    std::fflush(stderr);
    ExitProcess(1);
}

void SignalWatcher::Run()
{
    WaitForSingleObject(g_signalled, INFINITE);
    if (m_stopping)
        return;
    m_onSignal();
    const DWORD again = WaitForSingleObject(g_signalled, kGraceMs);
    if (m_stopping)
        return;
    ForceExit(again == WAIT_OBJECT_0 ? "second signal: exiting at once\n"
                                     : "could not end cleanly in time: exiting at once\n");
}

}  // namespace tools
