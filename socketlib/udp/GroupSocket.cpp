/*
 * Provides the steps of a multicast endpoint's life as free functions that keep no state: the
 * caller passes in its socket, thread handle, lock and send count. Opening runs from GroupAddress
 * through OpenGroupSocket to StartReceiveThread. For closing, the caller sets its stop flag, then
 * calls EndReceiveThread and, last, CloseSocketAfterSends.
 */
#include <socketlib/udp/GroupSocket.h>

#include <socketlib/platform/Platform.h>
#include <socketlib/udp/UdpMode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace socketlib {

bool IsGroupMode(int nMode)
{
    return nMode == UDP_RECV_ONLY || nMode == UDP_SEND_ONLY || nMode == UDP_SEND_RECV;
}

SOCKADDR_IN GroupAddress(UINT nPort, DWORD dwGroupIP)
{
    SOCKADDR_IN addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // Only 16 bits are kept, so a port of 70000 would become 4464. The address below is stored
    // unchanged and must already be in network byte order.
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
    // Address reuse has to be set before the bind to affect it; ntohs turns the stored port back
    // to host order.
    if (!platform::BindMulticast(s, ntohs(group.sin_port), group.sin_addr.s_addr, dwLocalIP)) {
        platform::CloseSocket(s);
        return INVALID_SOCKET;
    }
    if (nMode != UDP_RECV_ONLY)
        platform::RaiseSocketBuffer(s, true, GROUP_SOCKET_BUFFER);
    if (nMode != UDP_SEND_ONLY)
        platform::RaiseSocketBuffer(s, false, GROUP_SOCKET_BUFFER);
    platform::SetMulticastTtl(s, GROUP_TTL);
    platform::SetMulticastLoop(s, true);
    // A sender needs no membership; only receiving roles join.
    if (nMode != UDP_SEND_ONLY && !platform::JoinMulticastGroup(s, group.sin_addr.s_addr, dwLocalIP)) {
        platform::CloseSocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

bool StartReceiveThread(HANDLE& hThread, DWORD& dwThreadID, LPTHREAD_START_ROUTINE pProc,
                        void* pEndpoint)
{
    hThread = CreateThread(nullptr, 0, pProc, pEndpoint, CREATE_SUSPENDED, &dwThreadID);
    if (!hThread)
        return false;
    ResumeThread(hThread);
    return true;
}

void EndReceiveThread(SOCKET s, HANDLE& hThread, bool bOnReceiveThread)
{
    if (s != INVALID_SOCKET)
        platform::StopDatagramReader(s);
    // A thread waiting for its own handle would never return, hence the second test.
    if (hThread && !bOnReceiveThread) {
        WaitForSingleObject(hThread, INFINITE);
        CloseHandle(hThread);
        hThread = nullptr;
    }
}

void CloseSocketAfterSends(SOCKET& s, std::mutex& lock, std::condition_variable& sendDone,
                           const int& nSending)
{
    std::unique_lock<std::mutex> guard(lock);
    // The wait releases the lock so that senders can lower the count, and holds it again while the
    // socket is closed and its slot reset.
    sendDone.wait(guard, [&nSending] { return nSending == 0; });
    if (s != INVALID_SOCKET) {
        platform::CloseSocket(s);
        s = INVALID_SOCKET;
    }
}

void RequireClosedByHostClass(const char* pszClass, bool bHostClass, HANDLE hRecvThread)
{
#if defined(NDEBUG)
    (void)pszClass;
    (void)bHostClass;
    (void)hRecvThread;
#else
    // The zero timeout polls: only WAIT_TIMEOUT, a thread still running, goes on to the abort.
    if (!bHostClass || !hRecvThread || WaitForSingleObject(hRecvThread, 0) != WAIT_TIMEOUT)
        return;
    std::fprintf(stderr,
                 "%s destroyed while its receive thread runs: a class that overrides a hook must "
                 "call Close in its own destructor\n",
                 pszClass);
    std::abort();
#endif
}

}  // namespace socketlib
