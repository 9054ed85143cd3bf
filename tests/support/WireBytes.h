#pragma once

// A frame and packets as the two wire formats lay them out, written from the formats alone
// (so a peer can stop anywhere inside a frame or packet, or claim a length it never sends).

#include "support/Bytes.h"

#include <cstring>

namespace testing_support {

// One frame of the framed format: magic 0x22 0x03, data type, length, then the message.
inline Bytes FrameBytes(const Bytes& message, WORD type, DWORD claimedLength)
{
    Bytes out(8 + message.size());
    PutLE16(out.data(), 802);
    PutLE16(out.data() + 2, type);
    PutLE32(out.data() + 4, claimedLength);
    if (!message.empty())
        std::memcpy(out.data() + 8, message.data(), message.size());
    return out;
}
inline Bytes FrameBytes(const Bytes& message, WORD type)
{
    return FrameBytes(message, type, static_cast<DWORD>(message.size()));
}

// One packet of the packet format.
inline Bytes PacketBytes(const BYTE* data, DWORD len, WORD type, BYTE split, WORD count, WORD index,
                         DWORD claimedLength)
{
    Bytes out(16 + len);
    out[0] = 34;
    out[1] = split;
    PutLE16(out.data() + 2, type);
    PutLE16(out.data() + 4, count);
    PutLE16(out.data() + 6, index);
    PutLE32(out.data() + 8, claimedLength);
    PutLE32(out.data() + 12, 0x0100007F);
    if (len > 0)
        std::memcpy(out.data() + 16, data, len);
    return out;
}

constexpr DWORD kPackData = 2984;

// A whole message cut into packets as every packet sender cuts it: full packets of 2984
// bytes and a short last one, split flag set from 2984 bytes on.
inline Bytes PacketMessageBytes(const Bytes& message, WORD type)
{
    const DWORD len = static_cast<DWORD>(message.size());
    if (len < kPackData)
        return PacketBytes(message.data(), len, type, 0, 1, 1, len);
    const DWORD full = len / kPackData, rem = len % kPackData;
    const WORD count = static_cast<WORD>(full + (rem ? 1 : 0));
    Bytes out;
    for (DWORD i = 0; i < count; ++i) {
        const DWORD n = i < full ? kPackData : rem;
        const Bytes p = PacketBytes(message.data() + i * kPackData, n, type, 1, count,
                                    static_cast<WORD>(i + 1), n);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace testing_support
