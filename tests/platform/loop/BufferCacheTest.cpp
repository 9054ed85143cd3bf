#include <socketlib/platform/loop/BufferCache.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

using socketlib::platform::BufferCache;

namespace {

constexpr std::size_t kFramed = 8192;
constexpr std::size_t kPacket = 96000;
// Copies, so that the assertions bind no reference to the library's own constants (which a
// DLL would have to export).
constexpr int kPerSize = BufferCache::kPerSize;
constexpr int kSlots = BufferCache::kSlots;

// Gives n new blocks of nBytes to the cache; returns them in the order given.
std::vector<void*> GiveNew(BufferCache& cache, int n, std::size_t nBytes)
{
    std::vector<void*> given;
    for (int i = 0; i < n; ++i) {
        given.push_back(std::malloc(nBytes));
        cache.Give(given.back(), nBytes);
    }
    return given;
}

// A few blocks of each size stay, the last given goes out first, and whatever the cache
// cannot keep it frees at once (AddressSanitizer's leak check sees the rest go with it).
TEST(BufferCache, KeepsAFewBlocksOfEachSizeAndHandsOutTheLastGivenFirst)
{
    BufferCache cache;
    const std::vector<void*> framed = GiveNew(cache, kPerSize + 2, kFramed);
    EXPECT_EQ(cache.Kept(), kPerSize);
    GiveNew(cache, kPerSize + 2, kPacket);
    EXPECT_EQ(cache.Kept(), kSlots);
    GiveNew(cache, 1, 100);  // no slot left
    EXPECT_EQ(cache.Kept(), kSlots);

    // The framed blocks kept are the first kPerSize given; the last of them comes out first.
    for (int i = kPerSize - 1; i >= 0; --i)
        EXPECT_EQ(cache.Take(kFramed), framed[static_cast<std::size_t>(i)]);
    EXPECT_EQ(cache.Kept(), kSlots - kPerSize);
    for (int i = 0; i < kPerSize; ++i)
        std::free(framed[static_cast<std::size_t>(i)]);

    // None of that size left: a new block, the packet blocks untouched.
    void* fresh = cache.Take(kFramed);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(cache.Kept(), kPerSize);
    std::free(fresh);
}

}  // namespace
