#pragma once

#include <socketlib/platform/os/Poller.h>

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace socketlib {
namespace platform {

// The poller of one loop on Windows: a message-only window of the loop's thread, to which
// WSAAsyncSelect posts the notifications of each socket under a message number of the
// socket's own, so that a message still queued for a closed socket never reaches the next
// socket that gets its handle. Winsock applies the re-enabling rules itself. The
// notifications reach the loop whoever pumps the thread's messages: the loop's own Wait,
// or a host's GetMessage and DispatchMessage loop, for which the window turns the loop once
// for each message of its own, through the turn that the loop gave. Owns the window; belongs
// to its loop's thread, bar Wake.
class WindowPoller final : public Poller {
public:
    explicit WindowPoller(const LoopTurn& turn) : m_turn(turn) {}
    ~WindowPoller() override;

    bool SystemRearms() const override { return true; }
    bool Open() override;
    bool Add(SOCKET s, unsigned interest, std::uint64_t id) override;
    bool Modify(SOCKET s, unsigned interest, std::uint64_t id) override;
    bool Remove(SOCKET s) override;
    void Wait(int timeoutMs, const PollHandler& handler) override;
    void Wake() override;
    void WakeAfter(int milliseconds) override;

private:
    // A message number and what it stands for. A number whose socket has been removed
    // is free again only once the marker posted behind its last message has come back.
    struct Slot {
        enum State : std::uint8_t { Free, InUse, Releasing };
        SOCKET socket = INVALID_SOCKET;
        std::uint64_t id = 0;
        State state = Free;
    };
    struct Report {
        std::uint64_t id;
        unsigned ready;
        int error;
    };

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void OnSocketMessage(std::size_t index, SOCKET s, LPARAM lParam);
    void OnWake();
    // Hands a report to the Wait that runs, or else turns the loop for it.
    void Deliver(const Report& report);
    void TurnLoop();

    const LoopTurn m_turn;
    HWND m_window = nullptr;
    std::vector<Slot> m_slots;  // index i is the message kFirstSocketMessage + i
    std::vector<std::size_t> m_freeSlots;
    std::unordered_map<SOCKET, std::size_t> m_slotOfSocket;
    const PollHandler* m_handler = nullptr;  // the handler of the Wait that runs, if any
    bool m_woken = false;                    // a Wake ended the Wait that runs
    bool m_hostTurn = false;                 // the loop turns for a host's own message loop
    std::vector<Report> m_held;              // reports for the next Wait
    std::atomic<bool> m_wakePosted{false};
};

}  // namespace platform
}  // namespace socketlib
