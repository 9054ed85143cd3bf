#pragma once

// Bytes as every test builds and reads them: a pattern of test data, little-endian fields,
// and a message as a hook or a sink was handed it.

#include <socketlib/platform/Types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<BYTE>;

// The test data's random source: xorshift32, seeded so that every seed gives a sequence of
// its own.
class PatternBits {
public:
    explicit PatternBits(unsigned seed) : m_x(seed * 2654435761u + 0x9E3779B9u) {}
    std::uint32_t Next()
    {
        m_x ^= m_x << 13;
        m_x ^= m_x >> 17;
        m_x ^= m_x << 5;
        return m_x;
    }

private:
    std::uint32_t m_x;
};

// Deterministic, seed-dependent test data over every byte value: each whole block of 256
// bytes is a permutation of 0..255 of its own, so a message of 256 bytes or more holds each
// value, and a message shifted by any number of bytes, or pieced together from parts of
// others, never compares equal.
inline Bytes Pattern(std::size_t n, unsigned seed = 1)
{
    Bytes b(n);
    BYTE order[256];
    for (int v = 0; v < 256; ++v)
        order[v] = static_cast<BYTE>(v);
    PatternBits bits(seed);
    for (std::size_t at = 0; at < n; at += 256) {
        // Shuffled again for every block (Fisher-Yates), from where the last one left it.
        for (std::uint32_t i = 255; i > 0; --i) {
            const auto j = static_cast<std::uint32_t>((std::uint64_t{bits.Next()} * (i + 1)) >> 32);
            const BYTE t = order[i];
            order[i] = order[j];
            order[j] = t;
        }
        const std::size_t block = n - at < 256 ? n - at : 256;
        for (std::size_t k = 0; k < block; ++k)
            b[at + k] = order[k];
    }
    return b;
}

// Test data that never holds a header by chance: every byte lies in 0x40..0x7F, so neither
// a frame's magic (0x22 0x03) nor a packet's type byte appears, and bytes met at the front
// of a read are never taken for a header. For bytes that a reader is to drop or resume
// after; otherwise the tests use Pattern, which covers every byte value. Deterministic and
// without period, as Pattern.
inline Bytes HeaderFreePattern(std::size_t n, unsigned seed = 1)
{
    Bytes b(n);
    PatternBits bits(seed);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<BYTE>(0x40 | (bits.Next() & 0x3F));
    return b;
}

// Pattern as text, for the tests that hold bytes in strings.
inline std::string PatternText(std::size_t n, unsigned seed = 1)
{
    const Bytes b = Pattern(n, seed);
    return std::string(b.begin(), b.end());
}

inline Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline void PutLE16(BYTE* p, WORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
inline void PutLE32(BYTE* p, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}
inline void PutLE16(Bytes& b, std::size_t at, WORD v) { PutLE16(b.data() + at, v); }
inline void PutLE32(Bytes& b, std::size_t at, DWORD v) { PutLE32(b.data() + at, v); }
inline WORD GetLE16(const Bytes& b, std::size_t at)
{
    return static_cast<WORD>(b[at] | (b[at + 1] << 8));
}
inline DWORD GetLE32(const Bytes& b, std::size_t at)
{
    return static_cast<DWORD>(b[at]) | (static_cast<DWORD>(b[at + 1]) << 8) |
           (static_cast<DWORD>(b[at + 2]) << 16) | (static_cast<DWORD>(b[at + 3]) << 24);
}

// A message as it was handed over: its data type and bytes, the sender's address where a
// multicast hook reports one, and where the bytes lay (valid only during the call). Two
// messages are equal when type and bytes are.
struct Message {
    WORD type = 0;
    Bytes bytes;
    DWORD fromIP = 0;
    const BYTE* where = nullptr;

    bool operator==(const Message& o) const { return type == o.type && bytes == o.bytes; }
    bool operator!=(const Message& o) const { return !(*this == o); }
};

}  // namespace testing_support
