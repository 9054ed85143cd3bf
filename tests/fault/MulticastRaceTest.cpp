// Races of the multicast endpoints, meant for ThreadSanitizer above all: Close (or the
// destructor, or a hook closing or deleting its own endpoint) against a receive thread that
// is busy with a stream of datagrams, 1000 times for each class at random moments; and the
// send thread's hand-over under random delays at every point where the two sides meet.
// Runs inside a network namespace of its own (run_in_netns.sh).

#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>
#include <socketlib/udp/TestSeams.h>

#include "FaultSupport.h"
#include "support/Netns.h"
#include "support/MulticastEndpoints.h"
#include "support/MulticastPeer.h"
#include "support/Ports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using fault_test::AtLeast;
using fault_test::Bytes;
using fault_test::Counter;
using fault_test::Observed;
using fault_test::Pattern;
using testing_support::Ip;
using testing_support::kLoopback;
using testing_support::PlainPeer;
using testing_support::TestGroup;
using testing_support::UnusedUdpPort;

constexpr int kRounds = 1000;

// Sends one datagram after another to the group until destroyed (at most kMax, for at most
// kMaxTime), so that the receive threads under test are always busy.
class Feeder {
public:
    static constexpr long kMax = 50000000;
    static constexpr std::chrono::seconds kMaxTime{120};

    Feeder(WORD port, Bytes datagram)
        : m_peer(TestGroup(), port, false),
          m_datagram(std::move(datagram))
    {
        m_thread = std::thread([this] {
            const auto end = std::chrono::steady_clock::now() + kMaxTime;
            for (long i = 0; i < kMax && !m_stop; ++i) {
                m_peer.Send(m_datagram);
                if ((i & 1023) == 0 && std::chrono::steady_clock::now() > end)
                    break;
            }
        });
    }
    ~Feeder()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    PlainPeer m_peer;
    Bytes m_datagram;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

enum class Ending { Close, Destroy, CloseInSlowHook, HookCloses, HookDeletes };
constexpr int kEndings = 5;

// Counts hook calls that come after Close has returned (there must be none), and ends the
// way the round asks: closed or deleted by the host, or by its own hook.
template <class Base>
class Racer : public Base {
public:
    Racer(std::atomic<int>& late, Observed<bool>& hookDone) : m_late(late), m_hookDone(hookDone) {}
    // The receive thread may be inside a hook until Close returns, so a host class closes
    // in its own destructor: the base class's destructor comes after this part is gone.
    ~Racer() override { Base::Close(); }

    std::atomic<bool> closeReturned{false};
    Counter hooks{0};
    Ending ending = Ending::Close;
    int hookPauseUs = 0;

protected:
    int HandleData(DWORD, BYTE*, WORD) override
    {
        if (closeReturned)
            ++m_late;
        ++hooks;
        if (hookPauseUs > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(hookPauseUs));
        if (ending == Ending::HookCloses && !m_hookDone) {
            Base::Close();
            m_hookDone = true;
        } else if (ending == Ending::HookDeletes) {
            Observed<bool>& done = m_hookDone;
            delete this;
            done = true;
        }
        return 1;
    }

private:
    std::atomic<int>& m_late;
    Observed<bool>& m_hookDone;
};

template <class Base>
void RunCloseRaces(const Bytes& datagram, int mode)
{
    const WORD port = UnusedUdpPort();
    ASSERT_NE(port, 0);
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::atomic<int> late{0};
    Feeder feeder(port, datagram);

    for (int round = 0; round < kRounds; ++round) {
        Observed<bool> hookDone{false};
        auto* e = new Racer<Base>(late, hookDone);
        const bool busy = (round / kEndings) % 2 == 0;
        // Read before Init only: a hook may delete the endpoint at any moment after it.
        const Ending ending = static_cast<Ending>(round % kEndings);
        e->ending = ending;
        e->hookPauseUs = ending == Ending::CloseInSlowHook ? static_cast<int>(random() % 200) : 0;
        ASSERT_EQ(e->Init(port, TestGroup(), mode, kLoopback), 1) << "round " << round;
        // Every other round the end comes while the receive thread is surely delivering; the
        // rest end at any moment, before the first datagram as well.
        if (busy && (ending == Ending::Close || ending == Ending::CloseInSlowHook ||
                     ending == Ending::Destroy)) {
            ASSERT_TRUE(e->hooks.WaitUntil(AtLeast(1))) << "round " << round;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        switch (ending) {
        case Ending::Close:
        case Ending::CloseInSlowHook:
            e->Close();
            e->closeReturned = true;
            // Nothing runs any more that could call the hook.
            EXPECT_EQ(e->m_hRecvThread, nullptr);
            e->Close();
            delete e;
            break;
        case Ending::Destroy: delete e; break;
        case Ending::HookCloses:
            ASSERT_TRUE(hookDone.WaitFor(true)) << "round " << round;
            delete e;
            break;
        case Ending::HookDeletes: ASSERT_TRUE(hookDone.WaitFor(true)) << "round " << round; break;
        }
    }
    EXPECT_EQ(late, 0) << "a hook ran after Close had returned";
}

Bytes FrameDatagram()
{
    Bytes d(8 + 8);
    fault_test::PutLE16(d.data(), 802);
    fault_test::PutLE16(d.data() + 2, 1);
    fault_test::PutLE32(d.data() + 4, 8);
    return d;
}

Bytes PacketDatagram()
{
    Bytes d = fault_test::PacketBytes(nullptr, 0, 1, 0, 1, 1, 8);
    d.resize(16 + 8);
    d[0] = PACKTYPE_UDP;
    return d;
}

TEST(MulticastCloseRace, FramedEndpointAgainstItsBusyReceiveThread)
{
    REQUIRE_OWN_NAMESPACE();
    RunCloseRaces<CUdpSocket>(FrameDatagram(), UDP_RECV_ONLY);
}

TEST(MulticastCloseRace, PacketEndpointAgainstItsBusyReceiveThread)
{
    REQUIRE_OWN_NAMESPACE();
    RunCloseRaces<CUdpSocket2>(PacketDatagram(), UDP_SEND_RECV);
}

// Close against sends from another host thread: every send either goes out or fails, none
// touches a socket that Close has released, and once Close has returned the sends fail.
template <class Base, class Send>
void RunSendCloseRaces(Send send)
{
    constexpr int kSendRounds = 200;
    const WORD port = UnusedUdpPort();
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const Bytes message = Pattern(100, 1);
    for (int round = 0; round < kSendRounds; ++round) {
        Base e;
        ASSERT_EQ(e.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
        std::atomic<bool> closed{false};
        std::atomic<int> sentAfterClose{0};
        std::atomic<int> sends{0};
        std::thread sender([&] {
            for (int i = 0; i < 100000; ++i) {
                const bool wasClosed = closed;
                if (send(e, message) > 0 && wasClosed)
                    ++sentAfterClose;
                ++sends;
                if (wasClosed)
                    break;
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        e.Close();
        closed = true;
        sender.join();
        EXPECT_EQ(sentAfterClose, 0) << "round " << round;
    }
}

TEST(MulticastSendCloseRace, FramedEndpoint)
{
    REQUIRE_OWN_NAMESPACE();
    RunSendCloseRaces<CUdpSocket>([](CUdpSocket& e, const Bytes& m) {
        return e.SendData(static_cast<DWORD>(m.size()), m.data(), 1);
    });
}

TEST(MulticastSendCloseRace, PacketEndpoint)
{
    REQUIRE_OWN_NAMESPACE();
    RunSendCloseRaces<CUdpSocket2>([](CUdpSocket2& e, const Bytes& m) {
        return e.SendDataEx(static_cast<DWORD>(m.size()), m.data(), 1);
    });
}

// The hand-over to the send thread, with a random pause at every point where the host and
// the thread meet (the thread idle, about to send, a hand-over waiting for the slot) and
// between hand-overs: every message handed over goes out once, whole and in order, the
// running total counts it, and closing while a hand-over is under way neither hangs nor
// loses the endpoint's state.
class SendThreadHost : public CUdpSocket2 {
public:
    explicit SendThreadHost(std::size_t bufferSize)
    {
        m_pSendBuf = static_cast<BYTE*>(std::calloc(bufferSize, 1));
        m_hSendThread =
            CreateThread(nullptr, 0, SendThread, this, CREATE_SUSPENDED, &m_dwSendThreadID);
    }
    ~SendThreadHost() override
    {
        Close();
        ResumeThread(m_hSendThread);
        WaitForSingleObject(m_hSendThread, INFINITE);
        CloseHandle(m_hSendThread);
        std::free(m_pSendBuf);
    }
};

TEST(MulticastSendThread, HandOverUnderRandomDelays)
{
    REQUIRE_OWN_NAMESPACE();
    constexpr int kMessages = 300;
    constexpr std::size_t kLongest = 3 * PACK_MAX_DATA + 100;
    const WORD port = UnusedUdpPort();
    const unsigned seed = static_cast<unsigned>(std::random_device{}());
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::mutex randomLock;
    auto pauseUs = [&](unsigned most) {
        std::lock_guard<std::mutex> lock(randomLock);
        return std::chrono::microseconds(random() % most);
    };

    testing_support::PacketEndpoint rx;
    ASSERT_EQ(rx.Init(port, TestGroup(), UDP_RECV_ONLY, kLoopback), 1);
    rx.LargeReceiveBuffer();

    std::vector<std::pair<WORD, Bytes>> sent;
    // The send thread goes idle after it has added what it sent to the total. Made before
    // the endpoint, whose send thread calls the seam until it is destroyed.
    Counter idle{0};
    {
        SendThreadHost tx(kLongest);
        socketlib::SetSendSeamForTesting(tx, [&](socketlib::SendSeam point) {
            std::this_thread::sleep_for(pauseUs(300));
            if (point == socketlib::SendSeam::ThreadIdle)
                ++idle;
        });
        ASSERT_EQ(tx.Init(port, TestGroup(), UDP_SEND_ONLY, kLoopback), 1);
        DWORD expectedTotal = 0;
        for (int i = 0; i < kMessages; ++i) {
            // Now and then an empty hand-over, which sends nothing.
            const std::size_t len =
                i % 17 == 5 ? 0 : (static_cast<std::size_t>(i) * 7919u) % kLongest;
            const Bytes m = Pattern(len, static_cast<unsigned>(i));
            ASSERT_EQ(tx.StartSendData(static_cast<DWORD>(len), m.data(), static_cast<WORD>(i)), 1);
            if (len > 0) {
                sent.emplace_back(static_cast<WORD>(i), m);
                expectedTotal += static_cast<DWORD>(len);
            }
            std::this_thread::sleep_for(pauseUs(200));
        }
        const auto totalSent = [&] {
            return socketlib::platform::InterlockedRead(tx.m_dwTotalSent);
        };
        ASSERT_TRUE(idle.WaitUntil([&](int) { return totalSent() == expectedTotal; }))
            << totalSent() << " of " << expectedTotal;
        ASSERT_TRUE(rx.got.WaitFor(sent.size()));
        // One more hand-over, and the endpoint closed at a random moment while it is sent.
        const Bytes last = Pattern(kLongest, 77);
        tx.StartSendData(static_cast<DWORD>(last.size()), last.data(), 0xFFFF);
        std::this_thread::sleep_for(pauseUs(500));
    }
    const auto got = rx.got.Snapshot();
    ASSERT_GE(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].type, sent[i].first) << "message " << i;
        EXPECT_TRUE(got[i].bytes == sent[i].second) << "message " << i;
    }
    // The last one, cut short by Close or not, is the only other thing that may have come.
    for (std::size_t i = sent.size(); i < got.size(); ++i)
        EXPECT_EQ(got[i].type, 0xFFFF);
}

}  // namespace
