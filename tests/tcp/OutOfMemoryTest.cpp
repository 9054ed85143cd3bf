// A connection whose read finds no memory for its receive buffer leaves the bytes in the
// system and is offered the read again after a pause: once there is memory the message
// arrives, with nothing more from the peer. Before, such a connection never read again.

#include "LimitsSupport.h"
#include "support/AllocCount.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

using namespace limits_test;

// Smaller than either kind's receive buffer, larger than anything else a read allocates.
constexpr std::size_t kRefusedFrom = 4096;

template <class Family>
class OutOfMemory : public ::testing::Test {
};
using Families = ::testing::Types<Framed, Packet>;
TYPED_TEST_SUITE(OutOfMemory, Families);

TYPED_TEST(OutOfMemory, AConnectionReadsAgainOnceThereIsMemory)
{
    using Family = TypeParam;
    // The server's thread is new: its cache holds no buffer, so the first read allocates one.
    AcceptedRawPeer<Family> link(nullptr);
    ASSERT_NE(link.viewer, nullptr);
    const Bytes message = Pattern(100, 3);
    const Bytes wire = Family::Encode(message, 9);

    std::unique_ptr<RefusedAllocations> outOfMemory;
    link.serverThread.Call(
        [&] { outOfMemory = std::make_unique<RefusedAllocations>(kRefusedFrom); });
    ASSERT_TRUE(link.peer.Write(wire, 0, wire.size()));
    // Twice: the read was offered again after the first found no memory.
    ASSERT_TRUE(PollUntil(
        [&] { return link.serverThread.Call([&] { return outOfMemory->Refused(); }) >= 2; }));
    EXPECT_EQ(link.viewer->messages.Count(), 0u);
    link.serverThread.Call([&] { outOfMemory.reset(); });

    ASSERT_TRUE(link.viewer->messages.WaitFor(1));
    const auto got = link.viewer->messages.Snapshot();
    EXPECT_EQ(got[0].type, 9);
    EXPECT_EQ(got[0].bytes, message);
}

}  // namespace
