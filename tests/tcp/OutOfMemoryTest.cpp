// A connection whose read finds no memory for its receive buffer leaves the bytes in the
// system and is offered the read again after a pause: once there is memory the message
// arrives, with nothing more from the peer. Before, such a connection never read again.

#include "support/AllocCount.h"
#include "support/RawTcp.h"
#include "support/TcpTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

using testing_support::Bytes;
using testing_support::Counter;
using testing_support::LoopThread;
using testing_support::RawPeer;
using testing_support::TestTcp;

// Smaller than either kind's receive buffer, larger than anything else a read allocates.
constexpr std::size_t kRefusedFrom = 4096;

template <class Base>
class Receiver : public Base {
public:
    int HandleData(DWORD dwDataLen, BYTE* pData, WORD wDataType) override
    {
        got.assign(pData, pData + dwDataLen);
        type = wDataType;
        ++delivered;
        return 1;
    }

    Bytes got;
    WORD type = 0;
    Counter delivered{0};
};

template <class Family>
void ExpectTheReadTriedAgain()
{
    using Client = Receiver<typename Family::Connection>;
    using Server = testing_support::AcceptingServer<typename Family::Listener, Client>;
    const Bytes message = testing_support::Pattern(100, 3);
    // A thread of its own: its cache holds no buffer yet, so the first read allocates one.
    LoopThread thread;
    UINT port = 0;
    auto server = testing_support::StartListenerOf<Server>(thread, port);
    ASSERT_TRUE(server);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(server->accepted.WaitFor(1));
    Client* client = thread.Call([&] { return server->At(0); });

    std::unique_ptr<testing_support::RefusedAllocations> outOfMemory;
    thread.Call(
        [&] { outOfMemory = std::make_unique<testing_support::RefusedAllocations>(kRefusedFrom); });
    ASSERT_TRUE(peer.Send(Family::Encode(message, 9)));
    // Twice: the read was offered again after the first found no memory.
    ASSERT_TRUE(testing_support::PollUntil(
        [&] { return thread.Call([&] { return outOfMemory->Refused(); }) >= 2; }));
    EXPECT_EQ(client->delivered, 0);
    thread.Call([&] { outOfMemory.reset(); });

    ASSERT_TRUE(client->delivered.WaitFor(1));
    thread.Call([&] {
        EXPECT_EQ(client->got, message);
        EXPECT_EQ(client->type, 9);
    });
}

TEST(OutOfMemory, AFramedConnectionReadsAgainOnceThereIsMemory)
{
    ExpectTheReadTriedAgain<TestTcp<tools::FramedTcp>>();
}

TEST(OutOfMemory, APacketConnectionReadsAgainOnceThereIsMemory)
{
    ExpectTheReadTriedAgain<TestTcp<tools::PacketTcp>>();
}

}  // namespace
