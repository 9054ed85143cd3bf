// The test data that the other suites compare byte for byte: it must cover every byte value
// (or, header-free, never hold a header), differ from seed to seed, and never line up with
// itself when shifted, or a reader that drops, repeats or corrupts bytes would go unseen.

#include "support/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <functional>

namespace {

using testing_support::Bytes;

struct PatternCase {
    const char* name;
    std::function<Bytes(std::size_t, unsigned)> make;
};

class AnyTestData : public ::testing::TestWithParam<PatternCase> {};

TEST_P(AnyTestData, IsTheSameForASeedAndDiffersBetweenSeeds)
{
    const auto& make = GetParam().make;
    EXPECT_EQ(make(5000, 7), make(5000, 7));
    EXPECT_NE(make(5000, 7), make(5000, 8));
    // A shorter message is the start of a longer one of its seed.
    const Bytes longer = make(5000, 7), shorter = make(1000, 7);
    EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), longer.begin()));
}

TEST_P(AnyTestData, NeverMatchesItselfShifted)
{
    const Bytes b = GetParam().make(4096, 3);
    for (std::size_t shift = 1; shift <= 600; ++shift) {
        std::size_t same = 0;
        for (std::size_t i = 0; i + shift < b.size(); ++i)
            same += b[i] == b[i + shift];
        // By chance about 1/256 of the bytes (1/64 header-free) agree; a period would make
        // them all.
        EXPECT_LT(same, (b.size() - shift) / 8) << "shifted by " << shift;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AnyTestData,
    ::testing::Values(PatternCase{"Pattern", testing_support::Pattern},
                      PatternCase{"HeaderFree", testing_support::HeaderFreePattern}),
    [](const ::testing::TestParamInfo<PatternCase>& p) { return std::string(p.param.name); });

TEST(TestData, EveryWholeBlockOf256HoldsEveryByteValue)
{
    for (unsigned seed : {0u, 1u, 2u, 99u}) {
        const Bytes b = testing_support::Pattern(256 * 40 + 17, seed);
        for (std::size_t at = 0; at + 256 <= b.size(); at += 256) {
            std::bitset<256> seen;
            for (std::size_t i = at; i < at + 256; ++i)
                seen.set(b[i]);
            ASSERT_TRUE(seen.all()) << "seed " << seed << ", block at " << at;
        }
    }
}

TEST(TestData, AsTextIsThePatternsBytes)
{
    const Bytes b = testing_support::Pattern(1000, 5);
    EXPECT_EQ(testing_support::PatternText(1000, 5), std::string(b.begin(), b.end()));
}

TEST(TestData, HeaderFreeHoldsNoMagicAndNoPacketType)
{
    const Bytes b = testing_support::HeaderFreePattern(1 << 20, 4);
    for (std::size_t i = 0; i < b.size(); ++i)
        ASSERT_TRUE(b[i] >= 0x40 && b[i] <= 0x7F) << "byte " << i << " is " << int{b[i]};
    std::bitset<256> seen;
    for (BYTE v : b)
        seen.set(v);
    EXPECT_EQ(seen.count(), 64u) << "every byte of 0x40..0x7F appears";
}

}  // namespace
