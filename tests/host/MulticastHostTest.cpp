// Multicast hosts written as a host of the original design writes them: the umbrella header
// only, the design's types and Win32 calls, plain BOOL and DWORD members read the way a
// Windows host reads them, and no override keyword (see TcpHostTest.cpp). Each case runs in
// a network namespace of its own.

#include <socketlib/SocketLib.h>

#include <gtest/gtest.h>

#if defined(_WIN32)
#  include <ws2tcpip.h>  // socklen_t
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

const DWORD kTimeoutMs =
    20000;  // generous: conditions that hold at once may take long under sanitizers

// A free UDP port of this namespace, as a host would pick one for a test group.
UINT FreePort()
{
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    SOCKADDR_IN addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    socklen_t nLen = sizeof addr;
    UINT nPort = 0;
    if (bind(s, reinterpret_cast<SOCKADDR*>(&addr), sizeof addr) == 0 &&
        getsockname(s, reinterpret_cast<SOCKADDR*>(&addr), &nLen) == 0)
        nPort = ntohs(addr.sin_port);
    closesocket(s);
    return nPort;
}

// The host's way to pause and resume reception: a flag handed on by address.
void SetReceiving(volatile BOOL* pbReceive, BOOL bOn)
{
    InterlockedExchange(reinterpret_cast<volatile LONG*>(pbReceive), bOn);
}

struct Received {
    WORD wDataType;
    std::vector<BYTE> data;
    bool bHeadInPlace;
    DWORD dwSenderIP;
};

// A feed member: receives on the library's thread, sends through a send thread of its own
// that runs the library's SendThread.
class CFeedMember : public CUdpSocket2 {
public:
    CFeedMember() : m_nWanted(0)
    {
        InitializeCriticalSection(&m_csReceived);
        m_hArrived = CreateEventA(NULL, TRUE, FALSE, NULL);
        m_pSendBuf = static_cast<BYTE*>(std::malloc(64 * 1024));
    }
    virtual ~CFeedMember()
    {
        Close();  // before this class's part is gone: the receive thread may be in a hook
        StopSender();
        std::free(m_pSendBuf);
        m_pSendBuf = NULL;
        CloseHandle(m_hArrived);
        DeleteCriticalSection(&m_csReceived);
    }

    BOOL StartSender()
    {
        m_hSendThread =
            CreateThread(NULL, 0, SendThread, this, CREATE_SUSPENDED, &m_dwSendThreadID);
        return m_hSendThread != NULL;
    }
    // After Close the thread is resumed once to see m_bStop, and then waited for.
    void StopSender()
    {
        if (m_hSendThread == NULL)
            return;
        Close();
        ResumeThread(m_hSendThread);
        WaitForSingleObject(m_hSendThread, INFINITE);
        CloseHandle(m_hSendThread);
        m_hSendThread = NULL;
    }
    // Waits until the send thread has emptied the hand-over slot.
    BOOL WaitUntilSent()
    {
        for (DWORD dwWaited = 0; dwWaited < kTimeoutMs; ++dwWaited) {
            if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&m_bSendPending), 0,
                                           0) == 0)
                return TRUE;
            Sleep(1);
        }
        return FALSE;
    }
    BOOL WaitForMessages(size_t nCount)
    {
        EnterCriticalSection(&m_csReceived);
        m_nWanted = nCount;
        if (m_received.size() >= nCount)
            SetEvent(m_hArrived);
        LeaveCriticalSection(&m_csReceived);
        const BOOL bArrived = WaitForSingleObject(m_hArrived, kTimeoutMs) == WAIT_OBJECT_0;
        ResetEvent(m_hArrived);
        return bArrived;
    }
    std::vector<Received> Messages()
    {
        EnterCriticalSection(&m_csReceived);
        std::vector<Received> copy = m_received;
        LeaveCriticalSection(&m_csReceived);
        return copy;
    }

protected:
    // The hooks are protected, so only the thread procedures' types can be named here; the
    // overrides below are checked by -Woverloaded-virtual and by what they receive.

    // The header lies in place at the front of the receive buffer, the packet's data behind it.
    virtual WORD HandlePackHeader(S_INFOPACK_ZN* pHead)
    {
        m_bHeadInPlace = reinterpret_cast<BYTE*>(pHead) == m_pRecvBuf &&
                         std::memcmp(pHead, m_pRecvBuf, PACK_HEAD_SIZE) == 0;
        m_dwSenderIP = pHead->dwSenderIP;
        return static_cast<WORD>(pHead->wDataType + 100);
    }
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType)
    {
        Received r = {wDataType, std::vector<BYTE>(pData, pData + dwDataLen), m_bHeadInPlace,
                      m_dwSenderIP};
        EnterCriticalSection(&m_csReceived);
        m_received.push_back(r);
        if (m_nWanted != 0 && m_received.size() >= m_nWanted)
            SetEvent(m_hArrived);
        LeaveCriticalSection(&m_csReceived);
        return 1;
    }

    static_assert(std::is_same<decltype(&CUdpSocket2::SendThread), DWORD(WINAPI*)(LPVOID)>::value,
                  "SendThread(LPVOID)");
    static_assert(
        std::is_same<decltype(&CUdpSocket2::ReceiveThread), DWORD(WINAPI*)(LPVOID)>::value,
        "ReceiveThread(LPVOID)");

private:
    CRITICAL_SECTION m_csReceived;
    HANDLE m_hArrived;
    size_t m_nWanted;
    std::vector<Received> m_received;
    bool m_bHeadInPlace = false;  // receive thread only
    DWORD m_dwSenderIP = 0;       // receive thread only
};

// The members a host reads have the design's plain types.
static_assert(std::is_same<decltype(CUdpSocket2::m_bStop), BOOL>::value, "m_bStop is a BOOL");
static_assert(std::is_same<decltype(CUdpSocket2::m_bReceive), BOOL>::value, "m_bReceive is a BOOL");
static_assert(std::is_same<decltype(CUdpSocket2::m_bSendPending), BOOL>::value,
              "m_bSendPending is a BOOL");
static_assert(std::is_same<decltype(CUdpSocket2::m_dwTotalSent), DWORD>::value,
              "m_dwTotalSent is a DWORD");
static_assert(std::is_same<decltype(CUdpSocket::m_bStop), BOOL>::value, "m_bStop is a BOOL");

TEST(MulticastHost, SendThreadTotalsAndPausedReceptionAsAHostUsesThem)
{
    const UINT nPort = FreePort();
    const DWORD dwGroup = inet_addr("239.31.0.9");
    const DWORD dwLoopback = inet_addr("127.0.0.1");
    CFeedMember receiver, sender;
    SetReceiving(&receiver.m_bReceive, FALSE);
    ASSERT_EQ(receiver.Init(nPort, dwGroup, UDP_RECV_ONLY, dwLoopback), 1);
    ASSERT_EQ(sender.Init(nPort, dwGroup, UDP_SEND_ONLY, dwLoopback), 1);
    ASSERT_TRUE(sender.StartSender());

    // Three messages through the send thread while the receiver is paused: one packet, one
    // split message, one packet again.
    static BYTE abClip[2 * PACK_MAX_DATA + 500];
    for (DWORD i = 0; i < sizeof abClip; ++i)
        abClip[i] = static_cast<BYTE>(i % 251);
    const DWORD adwLen[3] = {100, sizeof abClip, 7};
    for (WORD i = 0; i < 3; ++i)
        ASSERT_EQ(sender.StartSendData(adwLen[i], abClip, static_cast<WORD>(i + 1)), 1);
    ASSERT_TRUE(sender.WaitUntilSent());
    sender.StopSender();

    ::testing::internal::CaptureStdout();
    std::printf("sent %lu bytes\n", static_cast<unsigned long>(sender.m_dwTotalSent));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "sent " + std::to_string(adwLen[0] + adwLen[1] + adwLen[2]) + " bytes\n");

    EXPECT_TRUE(receiver.Messages().empty());
    SetReceiving(&receiver.m_bReceive, TRUE);
    ASSERT_TRUE(receiver.WaitForMessages(3));
    const std::vector<Received> got = receiver.Messages();
    for (WORD i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].wDataType, i + 101);  // as HandlePackHeader chose
        EXPECT_TRUE(got[i].data == std::vector<BYTE>(abClip, abClip + adwLen[i])) << i;
        EXPECT_TRUE(got[i].bHeadInPlace) << i;
        EXPECT_EQ(got[i].dwSenderIP, theApp.m_dwLocalIP);
    }
    EXPECT_FALSE(receiver.m_bStop);
    receiver.Close();
    EXPECT_TRUE(receiver.m_bStop);
}

// A framed member: the hooks of the framed class, with the design's types.
class CCueMember : public CUdpSocket {
public:
    CCueMember() { m_hArrived = CreateEventA(NULL, TRUE, FALSE, NULL); }
    virtual ~CCueMember()
    {
        Close();
        CloseHandle(m_hArrived);
    }
    HANDLE m_hArrived;
    WORD m_wDataType = 0;  // written on the receive thread before the event is set
    std::vector<BYTE> m_data;

protected:
    virtual int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType)
    {
        m_wDataType = wDataType;
        m_data.assign(pData, pData + dwDataLen);
        SetEvent(m_hArrived);
        return 1;
    }
    virtual WORD HandlePackHeader(S_INFOPACK_ZN* pHead) { return pHead->wDataType; }

    static_assert(std::is_same<decltype(&CUdpSocket::ReceiveThread), DWORD(WINAPI*)(LPVOID)>::value,
                  "ReceiveThread(LPVOID)");
};

TEST(MulticastHost, AFramedMemberHearsItsOwnMessage)
{
    const UINT nPort = FreePort();
    CCueMember member;
    ASSERT_EQ(member.Init(nPort, inet_addr("239.31.0.10"), UDP_SEND_RECV, inet_addr("127.0.0.1")),
              1);
    BYTE abCue[5] = {'g', 'o', ' ', 'o', 'n'};
    ASSERT_EQ(member.SendData(sizeof abCue, abCue, 12), 5);
    ASSERT_EQ(WaitForSingleObject(member.m_hArrived, kTimeoutMs), WAIT_OBJECT_0);
    EXPECT_EQ(member.m_wDataType, 12);
    EXPECT_TRUE(member.m_data == std::vector<BYTE>(abCue, abCue + 5));
}

}  // namespace
