#pragma once

// What both multicast endpoints share. Internal to the library.

#include <socketlib/platform/Types.h>
#include <socketlib/platform/Win32.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace socketlib {
namespace detail {

// One endpoint's membership of a multicast group: opens and releases its socket and events,
// starts and ends its receive thread, and keeps count of the sends using the socket, so that
// Close releases the socket only once none does. The handles and flags themselves stay in
// the endpoint's members that hosts read, under the names they know; the core, made with the
// endpoint and bound to those members for its life, is the only code that sets them.
//
// Thread rules: Begin, Open, StartReceiving, Close and Destroy run on the endpoint's host
// threads, one at a time (Close also on the receive thread, from a hook); SendToGroup,
// Stopped and WaitForStop on any thread.
class GroupCore {
public:
    // The endpoint's members that the core manages. A null event slot: the endpoint has no
    // such event.
    struct Members {
        SOCKET& socket;
        BOOL& bStop;  // set by Close, cleared by Begin
        HANDLE& hRecvThread;
        DWORD& dwRecvThreadID;
        SOCKADDR_IN& addrGroup;
        WSAEVENT* pSendEvent;  // made in the sending modes
        WSAEVENT* pRecvEvent;  // made in the receiving modes
        WSAEVENT* pEvent;      // made in every mode
        // Manual-reset, set by the receive thread as its last act; so it lives as long as the
        // thread does.
        HANDLE* pDoneEvent;
        CRITICAL_SECTION* pStopLock;  // held while bStop is set
    };

    // pszClass: the endpoint's class, named when a debug build aborts.
    GroupCore(const char* pszClass, const Members& members);
    GroupCore(const GroupCore&) = delete;
    GroupCore& operator=(const GroupCore&) = delete;

    // True for the three modes of Init.
    static bool IsGroupMode(int nMode);
    // Init's first step, once the endpoint has closed what it had open: clears the stop flag
    // and notes whether the endpoint is a host's class.
    void Begin(bool bHostClass);
    // The group's address in addrGroup, and the socket: bound to the group's port with address
    // reuse, socket buffers of at least 64 KiB for the directions of the mode, time-to-live 3
    // and loopback on, dwLocalIP (0: the system's choice) as the interface it sends by and, in
    // a receiving mode, joined to the group there. Then the events. False when the socket,
    // its binding or the join fails (nothing is left open), or when an event cannot be made
    // (then the core is closed).
    bool Open(UINT nPort, DWORD dwGroupIP, int nMode, DWORD dwLocalIP);
    // Starts the receive thread, created suspended and resumed only once its handle and
    // identifier are stored, so it never runs before they are known. False when no thread
    // could be made.
    bool StartReceiving(LPTHREAD_START_ROUTINE pProc, void* pEndpoint);
    // Sets the stop flag (waking WaitForStop and every wait on Changed), ends the receive
    // thread (the read in progress fails at once, however silent the group) and waits for
    // it, closes the socket once no send uses it, then the events. The descriptor stays open
    // until the thread has ended, so its number cannot be reused under the read. On the
    // receive thread (a hook) it only stops the read and leaves the thread's handle and the
    // done event to a later Close.
    void Close();
    // The endpoint's destructor. From a hook: marks the endpoint deleted for the receive
    // thread, closes, and lets the thread end without anyone waiting for it. Otherwise, in a
    // debug build, aborts with a message naming the rule when a host class is destroyed with
    // its receive thread running (its own destructor did not call Close, and the thread may
    // be inside a hook of a half-destroyed object); then closes.
    void Destroy();

    bool OnReceiveThread() const;
    bool Stopped() const;
    // Waits until Close has set the stop flag or until deadline: true when stopped.
    bool WaitForStop(std::chrono::steady_clock::time_point deadline);

    // One datagram to the group, sent without routing. SOCKET_ERROR with the error of the
    // send, or with WSAENOTSOCK and bOpen false when the endpoint is not open.
    int SendToGroup(const BYTE* pData, int nLen, bool& bOpen);

    // The core's lock and its condition, notified on stop and when the last send ends. The
    // endpoint may guard state of its own with them.
    std::mutex& Lock() { return m_lock; }
    std::condition_variable& Changed() { return m_changed; }

    // The slot of the receive thread's deletion watch.
    bool*& DestroyedSlot() { return m_pDestroyed; }

private:
    void Stop();

    [[maybe_unused]] const char* const m_pszClass;  // named in the debug-build abort
    Members m_members;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_nSending = 0;  // sends using the socket right now
    bool m_bHostClass = false;
    bool* m_pDestroyed =
        nullptr;  // while the receive thread runs: set when a hook destroys the endpoint
};

}  // namespace detail
}  // namespace socketlib
