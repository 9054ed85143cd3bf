// A packet multicast receiver, and a sender with a send thread of its own making. Every
// datagram is one packet (a 16-byte header and at most 2984 data bytes); longer messages
// are cut into numbered packets and put together again by each receiver.
//
//   packet_multicast receive GROUP PORT COUNT   joins, prints COUNT messages, leaves
//   packet_multicast send GROUP PORT            hands three messages to its send thread
//
// Both use the loopback interface (127.0.0.1), so nothing leaves this machine; run them in
// a network namespace whose lo carries the multicast range (see the README). PORT 0 for
// the receiver takes a free port, which it prints.

#include "ExampleSupport.h"

#include <socketlib/SocketLib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A member that only receives; its hooks run on the endpoint's receive thread.
class Receiver : public CUdpSocket2 {
public:
    ~Receiver() override { Close(); }  // hooks overridden: close before this part goes

    example::MessageCount m_received;  // raised on the receive thread

protected:
    // Once per whole message, after the last of its packets; pData is lent for this call.
    int HandleData(DWORD dwDataLen, BYTE* /*pData*/, WORD wDataType) override
    {
        std::printf("type %u, %u bytes from %s\n", unsigned(wDataType), unsigned(dwDataLen),
                    inet_ntoa(m_addrFrom.sin_addr));
        std::fflush(stdout);
        m_received.Add();
        return 1;
    }
};

constexpr DWORD kLongestMessage = 256 * 1024;

// The endpoint leaves the send thread to its host: the host creates it suspended with
// SendThread as its procedure, keeps its handle in m_hSendThread and gives it a buffer in
// m_pSendBuf large enough for the longest message; StartSendData then copies each message
// there and wakes the thread. At the end the host closes the endpoint, resumes the thread
// once so that it sees the stop, waits for it, and only then closes its handle and frees
// the buffer.
class Sender : public CUdpSocket2 {
public:
    ~Sender() override { Stop(); }

    bool Start(UINT nPort, DWORD dwGroupIP)
    {
        if (!Init(nPort, dwGroupIP, UDP_SEND_ONLY, inet_addr("127.0.0.1")))
            return false;
        m_pSendBuf = static_cast<BYTE*>(std::calloc(kLongestMessage, 1));
        m_hSendThread =
            CreateThread(nullptr, 0, SendThread, this, CREATE_SUSPENDED, &m_dwSendThreadID);
        if (!m_pSendBuf || !m_hSendThread) {
            Stop();
            return false;
        }
        return true;
    }

    // True once the send thread has taken and sent the last message handed over, at most
    // `seconds` from now. m_bSendPending is shared with that thread: read it atomically.
    bool WaitUntilSent(int seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (
            InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&m_bSendPending), 0, 0)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Sleep(1);
        }
        return true;
    }

    void Stop()
    {
        Close();
        if (m_hSendThread) {
            ResumeThread(m_hSendThread);  // it ends once it has seen the stop
            WaitForSingleObject(m_hSendThread, INFINITE);
            CloseHandle(m_hSendThread);
            m_hSendThread = nullptr;
        }
        std::free(m_pSendBuf);
        m_pSendBuf = nullptr;
    }
};

int Receive(DWORD group, UINT port, int count)
{
    Receiver receiver;
    return example::ReceiveMessages(receiver, group, port, count);
}

int Send(DWORD group, UINT port)
{
    Sender sender;
    if (!sender.Start(port, group)) {
        std::fprintf(stderr, "cannot open: error %d\n", WSAGetLastError());
        return 1;
    }
    // No empty message: the send thread sends only hand-overs with data.
    const std::string messages[] = {"hello", std::string(10000, 'x'), "bye"};
    WORD type = 1;
    for (const std::string& message : messages) {
        // Returns at once with 1 once the message is copied; the send thread sends it
        // (a 10,000-byte message as four packets). While the previous message is still
        // being sent, it waits for that send first.
        if (!sender.StartSendData(DWORD(message.size()),
                                  reinterpret_cast<const BYTE*>(message.data()), type++)) {
            std::fprintf(stderr, "the send thread did not take the message\n");
            return 1;
        }
    }
    if (!sender.WaitUntilSent(30)) {
        std::fprintf(stderr, "the last message was not sent\n");
        return 1;
    }
    sender.Stop();
    std::printf("send thread sent %u bytes\n", unsigned(sender.m_dwTotalSent));
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return example::MulticastMain(argc, argv, Receive, Send); }
