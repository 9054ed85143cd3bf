#pragma once

// The host's share of CUdpSocket2's send thread, done the way the endpoint expects of its
// host: the thread is created suspended, running SendThread with the endpoint, its handle in
// m_hSendThread; m_pSendBuf holds the longest message handed over; after Close the thread
// is resumed once so that it sees the stop flag, waited for and released, and only then
// is its buffer freed. Endpoint is CUdpSocket2; the operations here belong to one host
// thread (the thread that hands messages over). The thread and wait calls are the ones the
// design's hosts make: the library's stand-ins on Linux, the system's own on Windows.

#include <socketlib/platform/Win32.h>
#include <socketlib/udp/UdpSocket2.h>

#include <algorithm>
#include <cstddef>

namespace tools {

template <class Endpoint>
class SendThreadHost : public Endpoint {
public:
    ~SendThreadHost() override { EndSendThread(); }

    bool StartSendThread()
    {
        m_sendCapacity = kFirstSendBuffer;
        this->m_pSendBuf = new BYTE[m_sendCapacity];
        this->m_hSendThread =
            CreateThread(nullptr, 0, &SendThreadHost::SendThread, static_cast<CUdpSocket2*>(this),
                         CREATE_SUSPENDED, &this->m_dwSendThreadID);
        return this->m_hSendThread != nullptr;
    }
    // Hands one message to the send thread (StartSendData), first growing the buffer when
    // the message does not fit it.
    void HandOver(DWORD dwDataLen, const BYTE* pData, WORD wDataType)
    {
        if (dwDataLen > m_sendCapacity) {
            // The send thread may still be reading the old buffer: wait until it is done.
            WaitForSendThread();
            delete[] this->m_pSendBuf;
            m_sendCapacity = std::max<std::size_t>(dwDataLen, 2 * m_sendCapacity);
            this->m_pSendBuf = new BYTE[m_sendCapacity];
        }
        this->StartSendData(dwDataLen, pData, wDataType);
    }
    // Returns once the send thread has sent everything handed over: a hand-over of no bytes
    // waits for the message in flight, and leaves the thread nothing to send.
    void WaitForSendThread() { this->StartSendData(0, nullptr, 0); }
    // Closes the endpoint, then ends and releases the thread and its buffer. Any number of
    // times.
    void EndSendThread()
    {
        this->Close();
        if (this->m_hSendThread) {
            ResumeThread(this->m_hSendThread);
            WaitForSingleObject(this->m_hSendThread, INFINITE);
            CloseHandle(this->m_hSendThread);
            this->m_hSendThread = nullptr;
        }
        delete[] this->m_pSendBuf;
        this->m_pSendBuf = nullptr;
        m_sendCapacity = 0;
    }

private:
    static constexpr std::size_t kFirstSendBuffer = 1 << 20;
    std::size_t m_sendCapacity = 0;
};

}  // namespace tools
