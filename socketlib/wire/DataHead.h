#pragma once

/// @file
/// S_DATAHEAD, the header of the framed format.

#include <socketlib/wire/WireTypes.h>

#include <cstddef>

/// The 8-byte header in front of every framed message. On the wire all fields are
/// little-endian, whatever the host's order; Encode/Decode do the conversion explicitly.
struct S_DATAHEAD {
    WORD wMagic;      ///< DATAHEAD_MAGIC
    WORD wDataType;   ///< the sender's data type, delivered unchanged
    DWORD dwDataLen;  ///< message bytes that follow the header
};
static_assert(sizeof(S_DATAHEAD) == DATAHEAD_SIZE, "S_DATAHEAD is 8 bytes on the wire");
// Each field where it lies on the wire, so that a header read in place has it there.
static_assert(offsetof(S_DATAHEAD, wDataType) == 2 && offsetof(S_DATAHEAD, dwDataLen) == 4,
              "S_DATAHEAD field offsets");

namespace socketlib {
/// Writes head as its 8 bytes on the wire, little-endian.
SOCKETLIB_API void EncodeDataHead(const S_DATAHEAD& head, BYTE out[DATAHEAD_SIZE]);
/// Reads a header from its 8 bytes on the wire.
SOCKETLIB_API S_DATAHEAD DecodeDataHead(const BYTE in[DATAHEAD_SIZE]);
}  // namespace socketlib
