#pragma once

// sockcat's multicast host: an endpoint subclass whose receive thread hands each message to
// the loop thread, an optional send thread created and ended the way the packet endpoint
// expects of its host, and the `mcast` command built from them. One template serves both
// families. The endpoint is opened, sent on and closed on the loop thread (the main thread);
// HandleData runs on the endpoint's receive thread.

#include "ErrorText.h"
#include "Session.h"

#include <tools/common/SendThreadHost.h>

#include <socketlib/platform/Win32.h>
#include <socketlib/udp/UdpMode.h>
#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>
#include <socketlib/wire/InfoPack.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <type_traits>

namespace sockcat {

// Framed multicast: CUdpSocket. A message must fit one datagram.
struct FramedMcast {
    using Endpoint = CUdpSocket;
    static constexpr std::size_t kMaxMessage = UDP_MAX_DATAGRAM;
    static int Send(Endpoint& e, DWORD dwDataLen, const BYTE* pData, WORD wDataType)
    {
        return e.SendData(dwDataLen, pData, wDataType);
    }
};

// Packet multicast: CUdpSocket2, whole messages through SendDataEx.
struct PacketMcast {
    using Endpoint = CUdpSocket2;
    static constexpr std::size_t kMaxMessage = PACK_MAX_MESSAGE;
    static int Send(Endpoint& e, DWORD dwDataLen, const BYTE* pData, WORD wDataType)
    {
        return e.SendDataEx(dwDataLen, pData, wDataType);
    }
};

// Carries messages from a receive thread to the loop thread, a copy each. The receive
// thread waits while many are still to be written out, so a slow output makes sockcat a
// slow receiver (whose datagrams the system drops) rather than one with an unbounded
// backlog. Thread safe.
class Handoff {
public:
    explicit Handoff(Session& session) : m_session(session) {}

    // Receive thread. Returns at once after Stop.
    void Deliver(WORD wDataType, const BYTE* pData, DWORD dwDataLen)
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_room.wait(lock, [this] { return m_stopped || m_waiting < kMaxWaiting; });
            if (m_stopped)
                return;
            ++m_waiting;
        }
        auto message = std::make_shared<Message>();
        message->type = wDataType;
        message->bytes.assign(pData, pData + dwDataLen);
        m_session.Loop().Post([this, message] {
            m_session.Received(message->type, message->bytes.data(),
                               static_cast<DWORD>(message->bytes.size()), [] {});
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_waiting;
            }
            m_room.notify_all();
        });
    }
    // Any thread: releases a waiting receive thread, so that the endpoint can be closed.
    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopped = true;
        }
        m_room.notify_all();
    }

private:
    static constexpr int kMaxWaiting = 1024;
    Session& m_session;
    std::mutex m_mutex;
    std::condition_variable m_room;
    int m_waiting = 0;
    bool m_stopped = false;
};

// The endpoint class of a family, with the host's share of the send thread for the packet
// family.
template <class Family>
using McastBase = std::conditional_t<std::is_same_v<typename Family::Endpoint, CUdpSocket2>,
                                     tools::SendThreadHost<CUdpSocket2>, typename Family::Endpoint>;

// The member that sockcat opens: it hands each message it hears to the loop thread, and
// sends on the loop thread. It owns nothing beyond what its endpoint class owns (and, with
// a send thread, the thread and its buffer).
template <class Family>
class McastMember final : public McastBase<Family> {
public:
    explicit McastMember(Handoff& handoff) : m_handoff(handoff) {}
    // The receive thread uses this object until Close has waited for it; a receive thread
    // waiting in the handoff is let go first.
    ~McastMember() override
    {
        m_handoff.Stop();
        this->Close();
    }

    // Sends one message with the family's send operation; a send that is not whole is
    // reported.
    void SendAndReport(const Message& message)
    {
        const auto length = static_cast<DWORD>(message.bytes.size());
        SendAndTell(*this, "the group", length,
                    [&] { Family::Send(*this, length, message.bytes.data(), message.type); });
    }
    // Hands one message to the send thread (packet family).
    void HandOver(const Message& message)
    {
        if (message.bytes.empty() && !m_warnedEmpty) {
            std::fprintf(stderr, "sockcat: the send thread sends no empty message\n");
            m_warnedEmpty = true;
        }
        this->tools::SendThreadHost<CUdpSocket2>::HandOver(static_cast<DWORD>(message.bytes.size()),
                                                           message.bytes.data(), message.type);
    }

protected:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        m_handoff.Deliver(wDataType, pData, dwDataLen);
        return 1;
    }

private:
    Handoff& m_handoff;
    bool m_warnedEmpty = false;
};

inline const char* ModeName(McastMode mode)
{
    switch (mode) {
    case McastMode::Recv: return "recv";
    case McastMode::Send: return "send";
    case McastMode::Both: return "both";
    }
    return "?";
}

template <class Family>
int RunMcast(Session& session)
{
    constexpr bool kPacket = std::is_same_v<typename Family::Endpoint, CUdpSocket2>;
    const Options& options = session.GetOptions();
    const int mode = options.mode == McastMode::Recv   ? UDP_RECV_ONLY
                     : options.mode == McastMode::Send ? UDP_SEND_ONLY
                                                       : UDP_SEND_RECV;
    const char* iface = options.iface.empty() ? "the system's interface" : options.iface.c_str();
    InputReader::Format format;
    if (!InputFormatOf(options, Family::kMaxMessage, format))
        return 1;
    Handoff handoff(session);
    McastMember<Family> member(handoff);
    if (!member.Init(options.port, options.groupIp, mode, options.ifaceIp)) {
        std::fprintf(stderr, "sockcat: cannot join %s:%u on %s: %s\n", options.group.c_str(),
                     static_cast<unsigned>(options.port), iface,
                     DescribeError(WSAGetLastError()).c_str());
        return 1;
    }
    session.WatchStats([&member] { return member.GetStats(); });
    bool sendThread = false;
    if constexpr (kPacket) {
        if (options.sendThread) {
            sendThread = member.StartSendThread();
            if (!sendThread) {
                std::fprintf(stderr, "sockcat: cannot create the send thread\n");
                handoff.Stop();
                member.EndSendThread();
                return 1;
            }
        }
    }
    std::fprintf(stderr, "sockcat: joined %s:%u on %s, mode %s\n", options.group.c_str(),
                 static_cast<unsigned>(options.port), iface, ModeName(options.mode));

    InputPump pump(
        session, format,
        [&](const Message& message) {
            if constexpr (kPacket) {
                if (sendThread) {
                    member.HandOver(message);
                    return;
                }
            }
            member.SendAndReport(message);
        },
        [&] {
            if (options.mode != McastMode::Send)
                return;  // the receiving modes go on receiving
            if constexpr (kPacket) {
                if (sendThread)
                    member.WaitForSendThread();
            }
            session.Finish(0);
        });
    if (options.ReadsInput())
        pump.Start();
    const int code = pump.Stop(session.Run());
    handoff.Stop();
    member.Close();
    if constexpr (kPacket) {
        if (sendThread) {
            member.EndSendThread();  // after Close, as the send thread expects
            std::fprintf(stderr, "sockcat: the send thread sent %u bytes\n",
                         static_cast<unsigned>(member.m_dwTotalSent));
        }
    }
    return code;
}

}  // namespace sockcat
