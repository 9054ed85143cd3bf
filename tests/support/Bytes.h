#pragma once

// Bytes as every test builds and reads them: a pattern of test data, little-endian fields,
// and a message as a hook or a sink was handed it.

#include <socketlib/platform/Types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testing_support {

using Bytes = std::vector<BYTE>;

// Deterministic, seed-dependent bytes with no period: a message shifted by any number of
// bytes, or pieced together from parts of others, never compares equal. Every byte lies in
// 0x40..0x7F, so the data never holds a frame's magic (0x22 0x03) nor a packet's type byte,
// and payload met at the front of a read is never taken for a header.
inline Bytes Pattern(std::size_t n, unsigned seed = 1)
{
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = static_cast<BYTE>(0x40 | (x & 0x3F));
    }
    return b;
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
