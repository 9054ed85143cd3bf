#include <socketlib/platform/os/windows/WindowPoller.h>

#include <socketlib/platform/os/Platform.h>
#include <socketlib/platform/os/TimeLeft.h>

#include <chrono>

namespace socketlib {
namespace platform {

namespace {

// Messages of the window. Each socket gets a number of its own from kFirstSocketMessage up.
constexpr UINT kWakeMessage = WM_APP;
constexpr UINT kReleasedMessage = WM_APP + 1;  // wParam: a slot whose last message has come
constexpr UINT kFirstSocketMessage = WM_APP + 2;
// The window's one timer: a turn of the loop when its first timer is due.
constexpr UINT_PTR kLoopTimer = 1;
constexpr std::size_t kSlotCount = 0xBFFF - kFirstSocketMessage + 1;
// Messages taken from the queue in one wait, so that a flood cannot hold the loop.
constexpr int kBatch = 256;

const wchar_t kWindowClass[] = L"SocketLibNotifications";

// This library's own module, whose window class it is.
extern "C" IMAGE_DOS_HEADER __ImageBase;
HINSTANCE ThisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

// Winsock's notifications and our readiness bits, one pair a row.
constexpr struct {
    unsigned ours;
    long system;
} kBits[] = {
    {POLL_READ, FD_READ | FD_ACCEPT},
    {POLL_WRITE, FD_WRITE | FD_CONNECT},
    {POLL_URGENT, FD_OOB},
    {POLL_PEER_CLOSED, FD_CLOSE},
};

long SelectMask(unsigned interest)
{
    long mask = 0;
    for (const auto& bit : kBits)
        if (interest & bit.ours)
            mask |= bit.system;
    return mask;
}

unsigned ReadyBits(long event)
{
    unsigned ready = 0;
    for (const auto& bit : kBits)
        if (event & bit.system)
            ready |= bit.ours;
    return ready;
}

bool RegisterWindowClass(WNDPROC proc)
{
    // Once for the process; the class lives until the library is unloaded.
    static const bool registered = [proc] {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = proc;
        wc.hInstance = ThisModule();
        wc.lpszClassName = kWindowClass;
        return RegisterClassW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

}  // namespace

std::unique_ptr<Poller> MakePoller(const LoopTurn& turn)
{
    return std::unique_ptr<Poller>(new WindowPoller(turn));
}

WindowPoller::~WindowPoller()
{
    // The loop goes when its thread ends, and the system destroys the thread's windows then;
    // destroying it here, inside the thread's exit, could wait for the loader. Messages that
    // still come to it meanwhile find no poller.
}

bool WindowPoller::Open()
{
    if (m_window)
        return true;
    if (!RegisterWindowClass(&WindowProc))
        return false;
    const HWND window = CreateWindowExW(0, kWindowClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, ThisModule(), nullptr);
    if (!window)
        return false;
    // Until this is set the window proc leaves every message to the default.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_window = window;
    return true;
}

bool WindowPoller::Add(SOCKET s, unsigned interest, std::uint64_t id)
{
    std::size_t index;
    if (!m_freeSlots.empty()) {
        index = m_freeSlots.back();
        m_freeSlots.pop_back();
    } else if (m_slots.size() < kSlotCount) {
        index = m_slots.size();
        m_slots.emplace_back();
    } else {
        WSASetLastError(WSAENOBUFS);
        return false;
    }
    if (WSAAsyncSelect(s, m_window, kFirstSocketMessage + static_cast<UINT>(index),
                       SelectMask(interest)) != 0) {
        m_freeSlots.push_back(index);
        return false;
    }
    m_slots[index] = Slot{s, id, Slot::InUse};
    m_slotOfSocket[s] = index;
    return true;
}

bool WindowPoller::Modify(SOCKET s, unsigned interest, std::uint64_t id)
{
    const auto known = m_slotOfSocket.find(s);
    if (known == m_slotOfSocket.end()) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    Slot& slot = m_slots[known->second];
    if (WSAAsyncSelect(s, m_window, kFirstSocketMessage + static_cast<UINT>(known->second),
                       SelectMask(interest)) != 0)
        return false;
    slot.id = id;
    return true;
}

bool WindowPoller::Remove(SOCKET s)
{
    const auto known = m_slotOfSocket.find(s);
    if (known == m_slotOfSocket.end())
        return false;
    const std::size_t index = known->second;
    m_slotOfSocket.erase(known);
    // No message is posted for s after this; those already queued are dropped when they
    // come, and the marker behind them frees the number.
    WSAAsyncSelect(s, m_window, 0, 0);
    // Should the marker not be posted, the number stays out of use for good.
    m_slots[index].state = Slot::Releasing;
    PostMessageW(m_window, kReleasedMessage, index, 0);
    return true;
}

void WindowPoller::Wait(int timeoutMs, const PollHandler& handler)
{
    const PollHandler* const outer = m_handler;
    const bool outerWoken = m_woken;
    m_handler = &handler;
    m_woken = false;

    // Reports that came while no Wait ran (a host's own loop dispatched them).
    std::vector<Report> held;
    held.swap(m_held);
    for (const Report& report : held)
        handler.onReady(handler.context, report.id, report.ready, report.error);

    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // For a host's loop only the window's own messages are taken; the library's own loop
    // is the thread's message loop and serves every window of the thread.
    const HWND only = m_hostTurn ? m_window : nullptr;
    bool progress = !held.empty();
    for (;;) {
        MSG msg;
        int taken = 0;
        while (taken < kBatch && PeekMessageW(&msg, only, 0, 0, PM_REMOVE)) {
            ++taken;
            if (msg.message == WM_QUIT) {
                // The host's loop is asked to end: the request is put back for it.
                PostQuitMessage(static_cast<int>(msg.wParam));
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        progress = progress || taken > 0;
        if (progress || m_woken || timeoutMs == 0)
            break;
        DWORD waitMs = INFINITE;
        if (timeoutMs > 0) {
            const int left = MillisecondsUntil(deadline);
            if (left == 0)
                break;
            waitMs = static_cast<DWORD>(left);
        }
        // Wakes for messages already in the queue too, not only for new ones.
        MsgWaitForMultipleObjectsEx(0, nullptr, waitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }

    m_handler = outer;
    m_woken = outerWoken;
}

void WindowPoller::Wake()
{
    // One wake-up message at a time is enough.
    if (!m_wakePosted.exchange(true) && !PostMessageW(m_window, kWakeMessage, 0, 0))
        m_wakePosted.store(false);
}

void WindowPoller::WakeAfter(int milliseconds)
{
    // Replaces the window's timer, if one is set; a timer the loop no longer needs only
    // turns it once more.
    if (m_window && milliseconds >= 0)
        SetTimer(m_window, kLoopTimer,
                 static_cast<UINT>(milliseconds > 0 ? milliseconds : USER_TIMER_MINIMUM), nullptr);
}

LRESULT CALLBACK WindowPoller::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* self = reinterpret_cast<WindowPoller*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message >= kFirstSocketMessage && message - kFirstSocketMessage < kSlotCount) {
        self->OnSocketMessage(message - kFirstSocketMessage, static_cast<SOCKET>(wParam), lParam);
        return 0;
    }
    if (self && message == kWakeMessage) {
        self->OnWake();
        return 0;
    }
    if (self && message == WM_TIMER && wParam == kLoopTimer) {
        KillTimer(window, kLoopTimer);
        // The loop's own Wait fires its timers by itself; a host's pump needs a turn.
        if (!self->m_handler)
            self->TurnLoop();
        return 0;
    }
    if (self && message == kReleasedMessage) {
        if (wParam < self->m_slots.size() && self->m_slots[wParam].state == Slot::Releasing) {
            self->m_slots[wParam] = Slot();
            self->m_freeSlots.push_back(wParam);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void WindowPoller::OnSocketMessage(std::size_t index, SOCKET s, LPARAM lParam)
{
    // A socket accepted from a listening one inherits its message number until it gets its
    // own, and a number being released may still bring its last messages: only the socket
    // that holds the number counts.
    if (index >= m_slots.size() || m_slots[index].state != Slot::InUse ||
        m_slots[index].socket != s)
        return;
    Deliver(
        Report{m_slots[index].id, ReadyBits(WSAGETSELECTEVENT(lParam)), WSAGETSELECTERROR(lParam)});
}

void WindowPoller::OnWake()
{
    m_wakePosted.store(false);
    if (m_handler)
        m_woken = true;
    else
        TurnLoop();  // posted work, or a Quit, while a host's loop runs
}

void WindowPoller::Deliver(const Report& report)
{
    if (m_handler) {
        m_handler->onReady(m_handler->context, report.id, report.ready, report.error);
        return;
    }
    m_held.push_back(report);
    TurnLoop();
}

void WindowPoller::TurnLoop()
{
    // The host's own loop dispatched the message: one round of the loop hands the held
    // reports over and runs what is posted and due, taking only this window's messages.
    const bool outer = m_hostTurn;
    m_hostTurn = true;
    m_turn.turn(m_turn.context);
    m_hostTurn = outer;
}

}  // namespace platform
}  // namespace socketlib
