/*
 * Packs and unpacks the packet header at fixed offsets; both directions must use the same ones.
 */
#include <socketlib/wire/InfoPack.h>

#include <socketlib/wire/ByteOrder.h>

#include <cstring>

namespace socketlib {

void EncodeInfoPack(const S_INFOPACK_ZN& head, BYTE out[PACK_HEAD_SIZE])
{
    out[0] = head.byPackType;
    out[1] = head.bySplit;
    StoreLE16(out + 2, head.wDataType);
    StoreLE16(out + 4, head.wPackCount);
    StoreLE16(out + 6, head.wPackIndex);
    StoreLE32(out + 8, head.dwDataLen);
    // Already in network order: its bytes as they are.
    std::memcpy(out + 12, &head.dwSenderIP, sizeof head.dwSenderIP);
}

// Checks nothing: DatagramReassembler::Accept makes sure 16 bytes are there before the call and
// judges the fields after it.
S_INFOPACK_ZN DecodeInfoPack(const BYTE in[PACK_HEAD_SIZE])
{
    S_INFOPACK_ZN head;
    head.byPackType = in[0];
    head.bySplit = in[1];
    head.wDataType = LoadLE16(in + 2);
    head.wPackCount = LoadLE16(in + 4);
    head.wPackIndex = LoadLE16(in + 6);
    head.dwDataLen = LoadLE32(in + 8);
    // LoadLE32 would reverse the octets in memory on a big-endian host.
    std::memcpy(&head.dwSenderIP, in + 12, sizeof head.dwSenderIP);
    return head;
}

}  // namespace socketlib
