#pragma once

// Messages of the soak: random sizes drawn from bands (mostly small, now and then up to the
// largest), filled with bytes that depend on a seed, so that every mix-up shows.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace soak {

using Bytes = std::vector<std::uint8_t>;

// Per mille of the messages drawn from each band: up to 4 KiB, up to 64 KiB, up to 1 MiB,
// and up to the largest. The last is lowered for the paced packet connections.
struct SizeMix {
    unsigned small = 600, medium = 250, large = 120, huge = 30;
};

inline std::size_t DrawSize(std::mt19937_64& random, std::size_t largest, const SizeMix& mix)
{
    const unsigned total = mix.small + mix.medium + mix.large + mix.huge;
    const unsigned pick = static_cast<unsigned>(random() % total);
    std::size_t low = 0, high = 4096;
    if (pick >= mix.small + mix.medium + mix.large) {
        low = std::size_t{1} << 20;
        high = largest;
    } else if (pick >= mix.small + mix.medium) {
        low = 65536;
        high = std::size_t{1} << 20;
    } else if (pick >= mix.small) {
        low = 4096;
        high = 65536;
    }
    high = std::min(high, largest);
    low = std::min(low, high);
    return low + static_cast<std::size_t>(random() % (high - low + 1));
}

inline Bytes MakePayload(std::size_t size, std::uint64_t seed)
{
    Bytes b(size);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(b.data() + i, &x, 8);
    }
    for (; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
    return b;
}

}  // namespace soak
