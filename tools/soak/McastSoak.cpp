/*
 * Sends multicast messages over loopback and checks each one on arrival, with one worker thread
 * for the packet sockets and one for the framed ones. A worker records the next message in its
 * Expectation, sends it, and blocks until the receive thread has compared it or the deadline has
 * passed. Start opens both pairs and launches a worker for each pair that opened; Join waits for
 * the workers to reach the end time. Results and socket counts go to the two KindStats.
 */
#include "McastSoak.h"

#include <tools/common/LinuxHost.h>
#include <tools/common/LocalPort.h>
#include <tools/common/SendThreadHost.h>

#include <socketlib/platform/Interlocked.h>
#include <socketlib/platform/Winsock.h>
#include <socketlib/udp/UdpSocket.h>
#include <socketlib/udp/UdpSocket2.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace soak {

namespace {

// Bounds the wait for one arrival, and once more the wait for the send thread's total at the end
// of the run.
constexpr std::chrono::seconds kArrivalDeadline(30);
constexpr int kReceiveBuffer = 64 << 20;  // room for the largest message's datagrams at once

// The one message in flight, and what became of it: the receive thread reports each
// arrival, the sending worker waits for it.
class Expectation {
public:
    // An arrival is judged only in Pending; the other three stand until the next Expect.
    enum class Outcome { Pending, Intact, Corrupted, Lost };

    // Keeps a pointer to the bytes, not a copy, so they must live until Wait returns. Call it
    // before the send, because the message can arrive before the send call is back.
    void Expect(WORD type, const Bytes& bytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_type = type;
        m_bytes = &bytes;
        m_outcome = Outcome::Pending;
    }
    void Arrived(DWORD len, const BYTE* p, WORD type)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only the first arrival settles a message; a duplicate is just counted. The test also
        // guards the comparison below, since m_bytes is null before the first Expect and after
        // each Wait.
        if (m_outcome != Outcome::Pending) {
            ++m_unexpected;
            return;
        }
        // The lengths are compared before the bytes, so memcmp stays within the expected message.
        // An empty message skips memcmp, as its pointers may be null.
        const bool intact = type == m_type && len == m_bytes->size() &&
                            (len == 0 || std::memcmp(p, m_bytes->data(), len) == 0);
        m_outcome = intact ? Outcome::Intact : Outcome::Corrupted;
        m_changed.notify_all();
    }
    Outcome Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, kArrivalDeadline,
                           [this] { return m_outcome != Outcome::Pending; });
        if (m_outcome == Outcome::Pending)
            m_outcome = Outcome::Lost;  // a late arrival counts as unexpected
        // The caller may free the message after this. The outcome is no longer Pending here, so
        // Arrived will not use the pointer.
        m_bytes = nullptr;
        return m_outcome;
    }
    std::uint64_t Unexpected()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_unexpected;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    WORD m_type = 0;
    const Bytes* m_bytes = nullptr;
    // Starts as Lost rather than Pending, so an arrival before the first Expect counts as
    // unexpected.
    Outcome m_outcome = Outcome::Lost;
    std::uint64_t m_unexpected = 0;
};

template <class Base>
class Receiver : public Base {
public:
    explicit Receiver(Expectation& expectation) : m_expectation(expectation) {}
    // The receive thread may be inside the hook until Close returns.
    ~Receiver() override { Base::Close(); }

protected:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        m_expectation.Arrived(dwDataLen, pData, wDataType);
        return 1;
    }

private:
    Expectation& m_expectation;
};

// Called only for an outcome that is not Intact, and Wait does not return Pending, so two words
// are enough.
const char* Describe(Expectation::Outcome outcome)
{
    return outcome == Expectation::Outcome::Lost ? "lost" : "corrupted";
}

class Soak final : public McastSoak {
public:
    Soak(const McastOptions& options, KindStats& packetStats, KindStats& framedStats)
        : m_options(options),
          m_packetStats(packetStats),
          m_framedStats(framedStats),
          m_packetRx(m_packetExpect),
          m_framedRx(m_framedExpect)
    {
    }
    // The workers use the sockets and expectations, so they must have ended before any member is
    // destroyed.
    ~Soak() override { Join(); }

    // Each condition runs from left to right: the receiver must be bound before LocalPort can give
    // its port to the sender. A pair that fails to open is counted as an error, and the other pair
    // still runs.
    void Start() override
    {
        const DWORD loopback = inet_addr("127.0.0.1");
        // Each receiver takes the port that the system gives it, and its sender follows.
        if (m_packetRx.Init(0, inet_addr("239.77.0.1"), UDP_RECV_ONLY, loopback) == 1 &&
            m_packetTx.Init(tools::LocalPort(m_packetRx.m_socket), inet_addr("239.77.0.1"),
                            UDP_SEND_ONLY, loopback) == 1 &&
            m_packetTx.StartSendThread()) {
            // Enlarged before the worker starts, so that the first message already finds the room.
            tools::ForceReceiveBuffer(m_packetRx.m_socket, kReceiveBuffer);
            m_workers.emplace_back([this] { PacketWork(); });
        } else {
            m_packetStats.Error("the packet endpoints could not be opened");
        }
        if (m_framedRx.Init(0, inet_addr("239.77.0.2"), UDP_RECV_ONLY, loopback) == 1 &&
            m_framedTx.Init(tools::LocalPort(m_framedRx.m_socket), inet_addr("239.77.0.2"),
                            UDP_SEND_ONLY, loopback) == 1) {
            tools::ForceReceiveBuffer(m_framedRx.m_socket, kReceiveBuffer);
            m_workers.emplace_back([this] { FramedWork(); });
        } else {
            m_framedStats.Error("the framed endpoints could not be opened");
        }
    }

    void Join() override
    {
        for (auto& w : m_workers)
            w.join();
        // Emptied so that the destructor's Join finds nothing to join after an explicit one.
        m_workers.clear();
    }

private:
    void PacketWork()
    {
        // With seed 1 this generator starts from 7920 and the one in FramedWork from 104731, so
        // the two workers draw different series, and the same seed repeats both.
        std::mt19937_64 random(m_options.seed * 7919u + 1);
        // Sums the HandOver sizes alone; messages sent directly do not pass through the send
        // thread and are left out.
        DWORD handedOver = 0;
        for (std::uint64_t n = 0; std::chrono::steady_clock::now() < m_options.end; ++n) {
            const std::size_t size = DrawSize(random, m_options.largest, m_options.mix);
            // The shift keeps the message number clear of the low constant, which differs from
            // that of FramedWork. With seed 1, message 0 gets 0x5050 and message 1 gets 0x105050.
            const Bytes message = MakePayload(size, m_options.seed ^ (n << 20) ^ 0x5051);
            const WORD type = static_cast<WORD>(random());
            m_packetExpect.Expect(type, message);
            // Every other message goes through the send thread; an empty hand-over sends
            // nothing by design, so empty messages are always sent directly.
            if (size > 0 && (n & 1)) {
                m_packetTx.HandOver(static_cast<DWORD>(size), message.data(), type);
                handedOver += static_cast<DWORD>(size);
            } else {
                const int sent =
                    m_packetTx.SendDataEx(static_cast<DWORD>(size), message.data(), type);
                // The loop goes on to Wait even after a bad return, so one failed send can count
                // twice: here, and as lost when the deadline passes.
                if (sent != static_cast<int>(size))
                    m_packetStats.Error("SendDataEx of " + std::to_string(size) +
                                        " bytes returned " + std::to_string(sent));
            }
            const auto outcome = m_packetExpect.Wait();
            if (outcome == Expectation::Outcome::Intact)
                m_packetStats.Delivered(size);
            else
                m_packetStats.Error(std::string(Describe(outcome)) + ": " + std::to_string(size) +
                                    " bytes");
        }
        // The send thread's total counts every message handed over, once it has sent it.
        const auto deadline = std::chrono::steady_clock::now() + kArrivalDeadline;
        const auto totalSent = [this] {
            return socketlib::platform::InterlockedRead(m_packetTx.m_dwTotalSent);
        };
        // The last message can arrive before the send thread has added it to its total, so the
        // total is polled instead of being read once.
        while (totalSent() != handedOver && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (totalSent() != handedOver)
            m_packetStats.Error("the send thread's total is " + std::to_string(totalSent()) + ", " +
                                std::to_string(handedOver) + " bytes were handed over");
        // Read after the last message is settled, so it covers the whole run up to this point.
        if (const auto extra = m_packetExpect.Unexpected())
            m_packetStats.Error(std::to_string(extra) + " unexpected messages");
        m_packetStats.Count(m_packetRx.GetStats());
        m_packetStats.Count(m_packetTx.GetStats());
    }

    // Works as PacketWork does, but sends every message directly and draws sizes up to
    // UDP_MAX_DATAGRAM, so the largest size in the options has no effect here.
    void FramedWork()
    {
        std::mt19937_64 random(m_options.seed * 104729u + 2);
        for (std::uint64_t n = 0; std::chrono::steady_clock::now() < m_options.end; ++n) {
            const std::size_t size = DrawSize(random, UDP_MAX_DATAGRAM, m_options.mix);
            const Bytes message = MakePayload(size, m_options.seed ^ (n << 20) ^ 0x4652);
            const WORD type = static_cast<WORD>(random());
            m_framedExpect.Expect(type, message);
            const int sent = m_framedTx.SendData(static_cast<DWORD>(size), message.data(), type);
            if (sent != static_cast<int>(size))
                m_framedStats.Error("SendData of " + std::to_string(size) + " bytes returned " +
                                    std::to_string(sent));
            const auto outcome = m_framedExpect.Wait();
            if (outcome == Expectation::Outcome::Intact)
                m_framedStats.Delivered(size);
            else
                m_framedStats.Error(std::string(Describe(outcome)) + ": " + std::to_string(size) +
                                    " bytes");
        }
        if (const auto extra = m_framedExpect.Unexpected())
            m_framedStats.Error(std::to_string(extra) + " unexpected messages");
        m_framedStats.Count(m_framedRx.GetStats());
        m_framedStats.Count(m_framedTx.GetStats());
    }

    const McastOptions m_options;
    KindStats& m_packetStats;
    KindStats& m_framedStats;
    // Declared before the receivers, which hold references to them: members are destroyed in
    // reverse order, so each receiver is closed while its expectation still exists.
    Expectation m_packetExpect;
    Expectation m_framedExpect;
    Receiver<CUdpSocket2> m_packetRx;
    // Its destruction closes it, then ends its send thread.
    tools::SendThreadHost<CUdpSocket2> m_packetTx;
    Receiver<CUdpSocket> m_framedRx;
    CUdpSocket m_framedTx;
    std::vector<std::thread> m_workers;
};

}  // namespace

std::unique_ptr<McastSoak> MakeMcastSoak(const McastOptions& options, KindStats& packetStats,
                                         KindStats& framedStats)
{
    return std::make_unique<Soak>(options, packetStats, framedStats);
}

}  // namespace soak
