/*
 * Converts the frame header to and from its wire bytes one field at a time, so the byte buffer
 * needs no alignment.
 */
#include <socketlib/wire/DataHead.h>

#include <socketlib/wire/ByteOrder.h>

namespace socketlib {

void EncodeDataHead(const S_DATAHEAD& head, BYTE out[DATAHEAD_SIZE])
{
    StoreLE16(out, head.wMagic);
    StoreLE16(out + 2, head.wDataType);
    // A length of 258 is stored as 02 01 00 00.
    StoreLE32(out + 4, head.dwDataLen);
}

S_DATAHEAD DecodeDataHead(const BYTE in[DATAHEAD_SIZE])
{
    S_DATAHEAD head;
    head.wMagic = LoadLE16(in);
    head.wDataType = LoadLE16(in + 2);
    head.dwDataLen = LoadLE32(in + 4);
    return head;
}

}  // namespace socketlib
