// A server out of descriptors (a small RLIMIT_NOFILE, every free descriptor taken) while
// connections wait to be accepted: HandleAccept fails cleanly (nothing listed, the client
// object still the host's), the loop does not spin on the connection that it cannot take,
// and once descriptors come back every waiting connection is accepted and works.

#include "TcpFixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using testing_support::LoopThread;
using namespace fault_test;

namespace {

constexpr int kWaiting = 3;
// What the listener's loop may use of one core while a connection waits that it cannot
// accept; a loop that is notified again and again uses all of it.
constexpr double kIdleShare = 0.25;

// Takes every descriptor that the limit leaves free, and gives them back on Release.
class DescriptorHog {
public:
    DescriptorHog()
    {
        for (;;) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                m_exhausted = errno == EMFILE;
                break;
            }
            m_fds.push_back(fd);
        }
    }
    ~DescriptorHog() { Release(); }
    bool Exhausted() const { return m_exhausted; }
    void Release()
    {
        for (int fd : m_fds)
            close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
    bool m_exhausted = false;
};

// A listener, waiting peers whose descriptors exist before the limit bites, and every
// descriptor left taken, so that accepting must fail.
template <class Family>
class Exhausted {
public:
    Exhausted()
    {
        server = StartListener<Family>(serverThread, port);
        if (!server)
            return;
        cpu = CpuOf(serverThread);
        // The sanitizers' runtime needs descriptors the first time it checks an object's
        // dynamic type (it probes the memory through a pipe) and would report the objects
        // made while none are left as broken: the accept path that the test drives runs
        // once first, while nothing is pending, and its counts are then cleared.
        serverThread.Call([&] {
            server->OnAccept(0);
            server->acceptCalls = 0;
            server->failedAccepts = 0;
            return 0;
        });
        for (int i = 0; i < kWaiting; ++i)
            peers.push_back(std::make_unique<RawPeer>());
        int highest = -1;
        OpenDescriptors(&highest);
        if (!limit.SetSoft(static_cast<rlim_t>(highest) + 16))
            return;
        hog = std::make_unique<DescriptorHog>();
        if (!hog->Exhausted())
            return;
        ok = true;
        // Connecting needs no new descriptor; the system completes the handshakes and the
        // connections wait to be accepted.
        for (auto& p : peers)
            ok = ok && p->Connect(port);
    }
    ~Exhausted()
    {
        hog.reset();
        if (server)
            serverThread.Call([&] { server.reset(); });
    }

    void GiveDescriptorsBack()
    {
        if (hog)
            hog->Release();
        limit.SetSoft(limit.Hard() < 4096 ? limit.Hard() : 4096);
    }

    DescriptorLimit limit;
    LoopThread serverThread;
    UINT port = 0;
    OnLoop<typename Family::Listener> server;
    ThreadCpu cpu;
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::unique_ptr<DescriptorHog> hog;
    bool ok = false;
};

template <class Family>
void RunFailAndRecover()
{
    Exhausted<Family> x;
    if (!x.ok) {
        x.GiveDescriptorsBack();
        FAIL() << "could not take every descriptor with waiting connections";
    }
    // While no descriptor is free, only plain values are taken: a failure message is made
    // once descriptors are back (the sanitizers' runtime needs some to check its types).
    const bool failed = x.server->failedAccepts.WaitUntil(AtLeast(1));
    const bool listChanged = x.server->listChangedOnFailure;
    const int acceptedMeanwhile = x.server->accepted;

    // Descriptors come back: every waiting connection is accepted, and each one works.
    x.GiveDescriptorsBack();
    ASSERT_TRUE(failed) << "no accept failed";
    EXPECT_FALSE(listChanged) << "a failed accept changed the list";
    EXPECT_EQ(acceptedMeanwhile, 0);
    ASSERT_TRUE(x.server->accepted.WaitFor(kWaiting))
        << "the listener did not recover: " << x.server->accepted << " accepted";
    for (int i = 0; i < kWaiting; ++i) {
        const Bytes m = Pattern(100 + 1000 * i, static_cast<unsigned>(i));
        ASSERT_TRUE(x.peers[i]->Send(Family::Encode(m, static_cast<WORD>(i))));
    }
    for (int i = 0; i < kWaiting; ++i) {
        auto* client = x.serverThread.Call([&] { return x.server->At(i); });
        ASSERT_TRUE(client->count.WaitFor(1));
        // Accepted in the order of connection, so the i-th client has the i-th peer.
        const Bytes m = Pattern(100 + 1000 * i, static_cast<unsigned>(i));
        EXPECT_EQ(client->Snapshot(), (std::vector<Message>{{static_cast<WORD>(i), m}}));
    }
}

template <class Family>
void RunNoSpin()
{
    Exhausted<Family> x;
    if (!x.ok) {
        x.GiveDescriptorsBack();
        FAIL() << "could not take every descriptor with waiting connections";
    }
    const bool failed = x.server->failedAccepts.WaitUntil(AtLeast(1));
    const int callsBefore = x.server->acceptCalls;
    const double share = CpuShareOver(x.cpu, std::chrono::milliseconds(500));
    const int callsDuring = x.server->acceptCalls - callsBefore;
    x.GiveDescriptorsBack();
    ASSERT_TRUE(x.cpu.Ok());
    ASSERT_TRUE(failed) << "no accept failed";
    EXPECT_LT(share, kIdleShare) << "the loop spins on a connection it cannot accept ("
                                 << callsDuring << " accept notifications in 500 ms)";
}

TEST(DescriptorExhaustion, FramedListenerFailsCleanlyAndRecovers)
{
    RunFailAndRecover<FramedFamily>();
}
TEST(DescriptorExhaustion, PacketListenerFailsCleanlyAndRecovers)
{
    RunFailAndRecover<PacketFamily>();
}

TEST(DescriptorExhaustion, FramedListenerDoesNotSpinWhileOutOfDescriptors)
{
    RunNoSpin<FramedFamily>();
}
TEST(DescriptorExhaustion, PacketListenerDoesNotSpinWhileOutOfDescriptors)
{
    RunNoSpin<PacketFamily>();
}

}  // namespace
