#include <socketlib/udp/GroupCore.h>

#include <socketlib/platform/loop/DeletionWatch.h>
#include <socketlib/platform/os/Platform.h>
#include <socketlib/udp/UdpMode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace socketlib {
namespace detail {

namespace {

// The socket buffer size below which neither direction is left.
constexpr int kSocketBuffer = 65536;
// Multicast time-to-live of every datagram sent.
constexpr int kTtl = 3;

using platform::InterlockedRead;
using platform::InterlockedWrite;

SOCKADDR_IN GroupAddress(UINT nPort, DWORD dwGroupIP)
{
    SOCKADDR_IN addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<WORD>(nPort));
    addr.sin_addr.s_addr = dwGroupIP;
    return addr;
}

SOCKET OpenGroupSocket(const SOCKADDR_IN& group, int nMode, DWORD dwLocalIP)
{
    const SOCKET s = platform::OpenMulticastSocket();
    if (s == INVALID_SOCKET)
        return INVALID_SOCKET;
    // Failing options are ignored: the socket works without them, only less well.
    platform::SetReuseAddress(s);
    if (!platform::BindMulticast(s, ntohs(group.sin_port), group.sin_addr.s_addr, dwLocalIP)) {
        platform::CloseSocket(s);
        return INVALID_SOCKET;
    }
    if (nMode != UDP_RECV_ONLY)
        platform::RaiseSocketBuffer(s, true, kSocketBuffer);
    if (nMode != UDP_SEND_ONLY)
        platform::RaiseSocketBuffer(s, false, kSocketBuffer);
    platform::SetMulticastTtl(s, kTtl);
    platform::SetMulticastLoop(s, true);
    // A sender needs no membership; only receiving roles join.
    if (nMode != UDP_SEND_ONLY &&
        !platform::JoinMulticastGroup(s, group.sin_addr.s_addr, dwLocalIP)) {
        platform::CloseSocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Makes the event of a slot that the endpoint has and the mode asks for; false when it
// could not be made.
bool MakeEvent(WSAEVENT* pSlot, bool bWanted)
{
    // A slot that is absent or not wanted counts as success, so the chain in Open goes on to the
    // next event.
    if (!pSlot || !bWanted)
        return true;
    *pSlot = WSACreateEvent();
    return *pSlot != WSA_INVALID_EVENT;
}

void CloseEvent(WSAEVENT* pSlot)
{
    if (pSlot && *pSlot) {
        WSACloseEvent(*pSlot);
        *pSlot = nullptr;
    }
}

void CloseDoneEvent(HANDLE* pSlot)
{
    if (pSlot && *pSlot) {
        CloseHandle(*pSlot);
        *pSlot = nullptr;
    }
}

}  // namespace

GroupCore::GroupCore(const char* pszClass, const Members& members)
    : m_pszClass(pszClass),
      m_members(members)
{
}

bool GroupCore::IsGroupMode(int nMode)
{
    return nMode == UDP_RECV_ONLY || nMode == UDP_SEND_ONLY || nMode == UDP_SEND_RECV;
}

void GroupCore::Begin(bool bHostClass)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        InterlockedWrite(m_members.bStop, FALSE);
    }
    m_bHostClass = bHostClass;
}

bool GroupCore::Open(UINT nPort, DWORD dwGroupIP, int nMode, DWORD dwLocalIP)
{
    // Written before the socket is published under the lock, so a send that finds the socket open
    // also finds the full address.
    m_members.addrGroup = GroupAddress(nPort, dwGroupIP);
    const SOCKET s = OpenGroupSocket(m_members.addrGroup, nMode, dwLocalIP);
    if (s == INVALID_SOCKET)
        return false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_members.socket = s;
    }
    // The first failure skips the remaining events. In UDP_SEND_ONLY the send event and pEvent are
    // made and the receive slot is left alone.
    bool bMade = MakeEvent(m_members.pSendEvent, nMode != UDP_RECV_ONLY) &&
                 MakeEvent(m_members.pRecvEvent, nMode != UDP_SEND_ONLY) &&
                 MakeEvent(m_members.pEvent, true);
    if (bMade && m_members.pDoneEvent) {
        *m_members.pDoneEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bMade = *m_members.pDoneEvent != nullptr;
    }
    if (!bMade)
        Close();
    return bMade;
}

bool GroupCore::StartReceiving(LPTHREAD_START_ROUTINE pProc, void* pEndpoint)
{
    HANDLE& hThread = m_members.hRecvThread;
    // If the thread ran before dwRecvThreadID was stored, a Close from a hook could fail to
    // recognise its own thread and wait for itself forever.
    hThread =
        CreateThread(nullptr, 0, pProc, pEndpoint, CREATE_SUSPENDED, &m_members.dwRecvThreadID);
    if (!hThread)
        return false;
    ResumeThread(hThread);
    return true;
}

void GroupCore::Stop()
{
    // Lock order: the endpoint's stop lock first, then m_lock. Setting the flag under m_lock keeps
    // WaitForStop from missing the wake-up between its check and its sleep.
    if (m_members.pStopLock)
        EnterCriticalSection(m_members.pStopLock);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        InterlockedWrite(m_members.bStop, TRUE);
        m_changed.notify_all();
    }
    if (m_members.pStopLock)
        LeaveCriticalSection(m_members.pStopLock);
}

void GroupCore::Close()
{
    const bool bOnReceiveThread = OnReceiveThread();
    Stop();
    // Must precede the wait below, which has no timeout: a thread blocked in a read would not see
    // the stop flag.
    if (m_members.socket != INVALID_SOCKET)
        platform::StopDatagramReader(m_members.socket);
    HANDLE& hThread = m_members.hRecvThread;
    if (hThread && !bOnReceiveThread) {
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
        hThread = nullptr;
    }
    {
        // Sends still under way fail at once on the stopped socket.
        std::unique_lock<std::mutex> lock(m_lock);
        // Waiting gives up m_lock, which SendToGroup needs to lower the count. With two sends
        // under way it goes 2, 1, 0, and only the drop to 0 notifies.
        m_changed.wait(lock, [this] { return m_nSending == 0; });
        if (m_members.socket != INVALID_SOCKET) {
            platform::CloseSocket(m_members.socket);
            m_members.socket = INVALID_SOCKET;
        }
    }
    // After a thread was started, the handle is still set here only when Close runs on that
    // thread, which may yet need this event.
    if (!hThread)
        CloseDoneEvent(m_members.pDoneEvent);
    CloseEvent(m_members.pSendEvent);
    CloseEvent(m_members.pRecvEvent);
    CloseEvent(m_members.pEvent);
}

void GroupCore::Destroy()
{
    if (OnReceiveThread()) {
        // The receive thread leaves the hook without touching the endpoint again, and ends
        // without anyone waiting for it.
        DeletionWatch::MarkDeleted(m_pDestroyed);
        Close();
        CloseHandle(m_members.hRecvThread);
        m_members.hRecvThread = nullptr;
        CloseDoneEvent(m_members.pDoneEvent);
        return;
    }
#if !defined(NDEBUG)
    const HANDLE hThread = m_members.hRecvThread;
    // The zero timeout only polls: a thread that has ended passes, even with its handle still
    // open.
    if (m_bHostClass && hThread && WaitForSingleObject(hThread, 0) == WAIT_TIMEOUT) {
        std::fprintf(
            stderr,
            "%s destroyed while its receive thread runs: a class that overrides a hook must "
            "call Close in its own destructor\n",
            m_pszClass);
        std::abort();
    }
#endif
    Close();
}

bool GroupCore::OnReceiveThread() const
{
    // The handle test matters because Close keeps the old identifier, which the system may later
    // give to another thread.
    return m_members.hRecvThread != nullptr && GetCurrentThreadId() == m_members.dwRecvThreadID;
}

bool GroupCore::Stopped() const { return InterlockedRead(m_members.bStop) != FALSE; }

bool GroupCore::WaitForStop(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_lock);
    // Stopped takes no lock of its own, so it can be the predicate while m_lock is held.
    return m_changed.wait_until(lock, deadline, [this] { return Stopped(); });
}

int GroupCore::SendToGroup(const BYTE* pData, int nLen, bool& bOpen)
{
    SOCKET s;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        s = m_members.socket;
        bOpen = s != INVALID_SOCKET;
        if (!bOpen) {
            WSASetLastError(WSAENOTSOCK);
            return SOCKET_ERROR;
        }
        // Counted under the same lock hold that read the socket, so Close cannot release it in
        // between. The send itself runs unlocked and holds up neither Stop nor other sends.
        ++m_nSending;
    }
    const int nSent = platform::SendDatagram(s, pData, nLen, MSG_DONTROUTE, m_members.addrGroup);
    // Saved because the locking and notifying below may overwrite the thread's last error.
    const int nError = WSAGetLastError();
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (--m_nSending == 0)
            m_changed.notify_all();
    }
    WSASetLastError(nError);
    return nSent;
}

}  // namespace detail
}  // namespace socketlib
