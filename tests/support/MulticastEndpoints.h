#pragma once

// The endpoints of the multicast tests: host subclasses of both multicast classes that record
// what their hooks get, and a send thread made the way the packet endpoint expects of a host.

#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>

#include "support/Bytes.h"
#include "support/MulticastPeer.h"
#include "support/Recorder.h"

#include <atomic>
#include <cstdlib>
#include <functional>

namespace testing_support {

// A framed host endpoint that records what it receives; onData runs inside HandleData.
class FramedEndpoint : public CUdpSocket {
public:
    // A host that overrides a hook closes in its own destructor, before its part is gone.
    ~FramedEndpoint() override { Close(); }
    using CUdpSocket::BufferCapacity;
    using CUdpSocket::m_pRecvBuf;

    Recorder got;
    std::function<void(FramedEndpoint&)> onData;
    std::atomic<bool> pointerInBuffer{true};

protected:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        if (pData < m_pRecvBuf || pData + dwDataLen > m_pRecvBuf + BufferCapacity())
            pointerInBuffer = false;
        got.Add(dwDataLen, pData, wDataType, m_addrFrom.sin_addr.s_addr);
        if (onData)
            onData(*this);
        return 1;
    }
};

// A host's packet endpoint: records messages and the headers its hook saw, and can run a
// send thread made as the class expects of a host.
class PacketEndpoint : public CUdpSocket2 {
public:
    ~PacketEndpoint() override
    {
        Close();
        StopSendThread();
    }

    Recorder got;
    Recorder heads;   // one entry per HandlePackHeader: the header's 16 bytes
    Recorder behind;  // one entry per HandlePackHeader: the packet data behind the header
    std::function<void(PacketEndpoint&)> onData;
    std::function<WORD(const S_INFOPACK_ZN&)> typeFor;
    std::atomic<bool> singleInPlace{true};
    std::atomic<bool> headInPlace{true};  // every header hooked lay at the front of m_pRecvBuf

    void StartSendThread(std::size_t bufferSize)
    {
        m_pSendBuf = static_cast<BYTE*>(std::calloc(bufferSize, 1));
        m_hSendThread =
            CreateThread(nullptr, 0, SendThread, this, CREATE_SUSPENDED, &m_dwSendThreadID);
    }
    void StopSendThread()
    {
        if (!m_hSendThread)
            return;
        Close();
        ResumeThread(m_hSendThread);
        WaitForSingleObject(m_hSendThread, INFINITE);
        CloseHandle(m_hSendThread);
        m_hSendThread = nullptr;
        std::free(m_pSendBuf);
        m_pSendBuf = nullptr;
    }
    // Gives the receiving side room for a burst of a few MiB.
    void LargeReceiveBuffer()
    {
        int big = 32 << 20;
        setsockopt(m_socket, SOL_SOCKET, SO_RCVBUFFORCE, reinterpret_cast<const char*>(&big),
                   sizeof big);
    }

protected:
    WORD HandlePackHeader(S_INFOPACK_ZN* pHead) override
    {
        Bytes h(16);
        PutLE16(h, 0, static_cast<WORD>(pHead->byPackType | (pHead->bySplit << 8)));
        PutLE16(h, 2, pHead->wDataType);
        PutLE16(h, 4, pHead->wPackCount);
        PutLE16(h, 6, pHead->wPackIndex);
        PutLE32(h, 8, pHead->dwDataLen);
        PutLE32(h, 12, pHead->dwSenderIP);
        heads.Add(16, h.data(), pHead->wDataType);
        if (reinterpret_cast<BYTE*>(pHead) != m_pRecvBuf)
            headInPlace = false;
        else
            behind.Add(GetLE32(h, 8), m_pRecvBuf + PACK_HEAD_SIZE, pHead->wDataType);
        return typeFor ? typeFor(*pHead) : CUdpSocket2::HandlePackHeader(pHead);
    }
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        if (dwDataLen < DWORD{PACK_MAX_DATA} && pData != m_pRecvBuf + PACK_HEAD_SIZE)
            singleInPlace = false;
        got.Add(dwDataLen, pData, wDataType, m_addrFrom.sin_addr.s_addr);
        if (onData)
            onData(*this);
        return 1;
    }
};

}  // namespace testing_support
