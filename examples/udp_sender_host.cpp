// A host of the packet multicast endpoint with a send thread of its own making.
//
// The endpoint leaves the send thread to its host: the host creates it suspended with
// SendThread as its procedure, keeps its handle in m_hSendThread and gives it a buffer in
// m_pSendBuf large enough for the longest message; StartSendData then copies each message
// there and wakes the thread. At the end the host closes the endpoint, resumes the thread
// once so that it sees the stop, waits for it, and only then closes its handle and frees
// the buffer.
//
// This host joins the group on the loopback interface in UDP_SEND_RECV mode, so it
// receives its own messages and no datagram leaves this machine.
//
//   udp_sender_host [GROUP [PORT]]      (default 239.255.42.1 port 40042)

#include <socketlib/SocketLib.h>
#include <socketlib/udp/UdpSocket2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr DWORD kLongestMessage = 256 * 1024;

class FeedSender : public CUdpSocket2 {
public:
    ~FeedSender() override { Stop(); }

    bool Start(UINT nPort, DWORD dwGroupIP)
    {
        if (!Init(nPort, dwGroupIP, UDP_SEND_RECV, inet_addr("127.0.0.1")))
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

    // Waits until `count` messages have come back, at most `seconds`.
    bool WaitForMessages(int count, int seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_arrived.wait_for(lock, std::chrono::seconds(seconds),
                                  [&] { return m_received >= count; });
    }

protected:
    // On the receive thread.
    int HandleData(DWORD dwDataLen, BYTE* /*pData*/, WORD wDataType) override
    {
        std::printf("received message of type %u, %lu bytes, from %s\n", wDataType,
                    static_cast<unsigned long>(dwDataLen), inet_ntoa(m_addrFrom.sin_addr));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_received;
        }
        m_arrived.notify_all();
        return 1;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    int m_received = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    const char* group = argc > 1 ? argv[1] : "239.255.42.1";
    const UINT port = argc > 2 ? static_cast<UINT>(std::strtoul(argv[2], nullptr, 10)) : 40042;

    FeedSender sender;
    if (!sender.Start(port, inet_addr(group))) {
        std::fprintf(stderr, "cannot join %s port %u on the loopback interface\n", group, port);
        return 1;
    }
    constexpr int kMessages = 5;
    std::string frame;
    for (int i = 0; i < kMessages; ++i) {
        // A "frame" of a few packets; StartSendData returns at once, the thread sends it.
        frame.assign(static_cast<std::size_t>(10000 * (i + 1)), static_cast<char>('a' + i));
        sender.StartSendData(static_cast<DWORD>(frame.size()),
                             reinterpret_cast<const BYTE*>(frame.data()), static_cast<WORD>(i + 1));
    }
    const bool allBack = sender.WaitForMessages(kMessages, 10);
    sender.Stop();
    std::printf("send thread sent %lu bytes\n", static_cast<unsigned long>(sender.m_dwTotalSent));
    return allBack ? 0 : 1;
}
