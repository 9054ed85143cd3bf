// The multicast demo kinds. Two members of a group on interface 127.0.0.1, so that no
// datagram leaves the loopback interface: a receiver (receive only), opened first on port 0
// so the system picks a free port, and a sender (send and receive) on that port, which
// also hears its own messages. The sender sends the samples one at a time and goes on only
// once both members have heard the last one; each member checks every message it hears,
// in order, on its receive thread. The group is chosen at random in 239.255.0.0/16, so
// demos running side by side do not hear each other.

#include "DemoHarness.h"
#include "Options.h"

#include <tools/common/LocalPort.h>
#include <tools/common/SendThreadHost.h>

#include <socketlib/udp/UdpMode.h>
#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>

#include <atomic>
#include <random>
#include <type_traits>

namespace sockcat::demo {

namespace {

DWORD Address(const char* dotted)
{
    std::uint32_t ip = 0;
    ParseIPv4(dotted, ip);
    return ip;
}

DWORD RandomGroup()
{
    std::random_device random;
    std::uniform_int_distribution<int> octet(1, 254);
    const std::string dotted =
        "239.255." + std::to_string(octet(random)) + "." + std::to_string(octet(random));
    return Address(dotted.c_str());
}

template <class Endpoint>
using MemberBase = std::conditional_t<std::is_same_v<Endpoint, CUdpSocket2>,
                                      tools::SendThreadHost<CUdpSocket2>, Endpoint>;

// A member that checks every message it hears against the samples, in order, and counts
// them in `heard` (read by the other end). HandleData runs on its receive thread; the
// samples and the counter belong to the kind that made it.
template <class Endpoint>
class CheckingMember final : public MemberBase<Endpoint> {
public:
    CheckingMember(Run& run, std::string name, const std::vector<Sample>& expected,
                   std::atomic<std::size_t>& heard)
        : m_run(run),
          m_name(std::move(name)),
          m_expected(expected),
          m_heard(heard)
    {
    }
    // The receive thread uses this object until Close has waited for it.
    ~CheckingMember() override { this->Close(); }

protected:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        const std::size_t index = m_heard;
        if (index >= m_expected.size())
            m_run.Fail(m_name + ": a message more than was sent (" + std::to_string(dwDataLen) +
                       " bytes)");
        else if (!SameMessage(m_expected[index], wDataType, pData, dwDataLen))
            m_run.Fail(m_name + ": message " + std::to_string(index + 1) + " (" +
                       std::to_string(dwDataLen) + " bytes, type " + std::to_string(wDataType) +
                       ") is not the one sent (" + std::to_string(m_expected[index].bytes.size()) +
                       " bytes, type " + std::to_string(m_expected[index].type) + ")");
        else
            m_run.Checked(dwDataLen);
        m_heard = index + 1;
        return 1;
    }

private:
    Run& m_run;
    std::string m_name;
    const std::vector<Sample>& m_expected;
    std::atomic<std::size_t>& m_heard;
};

enum class SendPath { Direct, SendThread };

// Sets a flag when the scope ends, however it ends.
struct SetOnExit {
    std::atomic<bool>& flag;
    ~SetOnExit() { flag = true; }
};

template <class Endpoint>
Outcome RunMulticast(const std::vector<Sample>& samples, SendPath path, std::chrono::seconds limit,
                     bool& stuck)
{
    constexpr bool kPacket = std::is_same_v<Endpoint, CUdpSocket2>;
    const DWORD group = RandomGroup();
    const DWORD iface = Address("127.0.0.1");
    std::promise<UINT> portPromise;
    std::future<UINT> portFuture = portPromise.get_future();
    std::atomic<std::size_t> heardByReceiver{0};
    std::atomic<std::size_t> heardBySender{0};
    std::atomic<bool> senderDone{false};

    auto receiverEnd = [&](Run& run) {
        CheckingMember<Endpoint> receiver(run, "receiver", samples, heardByReceiver);
        // Opened on port 0: the system picks the port, read back for the sender.
        const UINT port =
            receiver.Init(0, group, UDP_RECV_ONLY, iface) ? tools::LocalPort(receiver.m_socket) : 0;
        portPromise.set_value(port);
        if (port == 0) {
            run.Fail("cannot join a group on 127.0.0.1");
            return;
        }
        run.PumpUntil([&] { return senderDone.load(); }, "the sender to finish");
        run.Count(receiver.GetStats());
    };
    auto senderEnd = [&](Run& run) {
        SetOnExit done{senderDone};
        UINT port = 0;
        if (!run.Await(portFuture, port, "the receiver's port") || port == 0)
            return;
        CheckingMember<Endpoint> sender(run, "sender, hearing itself", samples, heardBySender);
        if (!sender.Init(port, group, UDP_SEND_RECV, iface)) {
            run.Fail("cannot join the group as a sender on port " + std::to_string(port));
            return;
        }
        DWORD handedOver = 0;
        if constexpr (kPacket) {
            if (path == SendPath::SendThread && !sender.StartSendThread()) {
                run.Fail("cannot create the send thread");
                return;
            }
        }
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const Sample& s = samples[i];
            const auto length = static_cast<DWORD>(s.bytes.size());
            int sent = 0;
            if constexpr (kPacket) {
                if (path == SendPath::SendThread) {
                    sender.HandOver(length, s.bytes.data(), s.type);
                    handedOver += length;
                    sent = static_cast<int>(length);
                } else {
                    sent = sender.SendDataEx(length, s.bytes.data(), s.type);
                }
            } else {
                sent = sender.SendData(length, s.bytes.data(), s.type);
            }
            if (sent != static_cast<int>(length)) {
                run.Fail("sent " + std::to_string(sent) + " of " + std::to_string(length) +
                         " bytes");
                return;
            }
            if (!run.PumpUntil([&] { return heardByReceiver > i && heardBySender > i; },
                               "both members to hear a message"))
                return;
        }
        if constexpr (kPacket) {
            if (path == SendPath::SendThread) {
                sender.WaitForSendThread();
                sender.EndSendThread();
                if (sender.m_dwTotalSent != handedOver)
                    run.Fail("the send thread reports " + std::to_string(sender.m_dwTotalSent) +
                             " bytes sent of " + std::to_string(handedOver));
            }
        }
        run.Count(sender.GetStats());
    };
    return RunEnds(limit, receiverEnd, senderEnd, stuck);
}

}  // namespace

std::vector<Kind> McastKinds()
{
    // Up to the largest datagram for the framed kind; for the packet kinds, messages of a
    // few dozen packets, which a receive buffer takes whole even when its thread is slow
    // to read (a multicast sender is not held back by its receivers).
    static const std::vector<Sample> framed = {
        MakeSample(7, 0, 41),
        MakeSample(0, 5, 42),
        MakeSample(65535, 4096, 43),
        MakeSample(802, 4097, 44),
        MakeSample(0x1234, UDP_MAX_DATAGRAM, 45),
    };
    static const std::vector<Sample> packet = {
        MakeSample(7, 0, 51),         MakeSample(0, 5, 52),
        MakeSample(1, 2983, 53),      MakeSample(2, 2984, 54),
        MakeSample(3, 2985, 55),      MakeSample(0x0102, 2 * 2984 + 32, 56),
        MakeSample(65535, 60000, 57),
    };
    // The send thread sends no empty message: a hand-over of no bytes leaves it nothing.
    static const std::vector<Sample> sendThread = {
        MakeSample(0, 5, 61),
        MakeSample(2, 2984, 62),
        MakeSample(0x0102, 2 * 2984 + 32, 63),
        MakeSample(65535, 60000, 64),
        MakeSample(9, 1, 65),
    };
    const auto limit = std::chrono::seconds(30);
    return {
        {"framed mcast 127.0.0.1",
         [limit](bool& stuck) {
             return RunMulticast<CUdpSocket>(framed, SendPath::Direct, limit, stuck);
         }},
        {"packet mcast 127.0.0.1",
         [limit](bool& stuck) {
             return RunMulticast<CUdpSocket2>(packet, SendPath::Direct, limit, stuck);
         }},
        {"packet mcast send thread",
         [limit](bool& stuck) {
             return RunMulticast<CUdpSocket2>(sendThread, SendPath::SendThread, limit, stuck);
         }},
    };
}

}  // namespace sockcat::demo
