#pragma once

// The vocabulary of the wire code: the integer words its records are made of, the
// Winsock codes its transports report, and the constants of both wire formats. Includes
// no socket header, the system's or ours, so the wire code builds and is tested without
// sockets.

#include <socketlib/platform/BaseTypes.h>
#include <socketlib/platform/Export.h>

// The framed format: an 8-byte header (S_DATAHEAD) in front of every message.
constexpr WORD DATAHEAD_MAGIC = 802;  // 0x0322: the bytes 0x22, 0x03
constexpr int DATAHEAD_SIZE = 8;

// The packet format: messages cut into packets, each with a 16-byte header (S_INFOPACK_ZN).
constexpr int PACK_MAX_SIZE = 3000;  // largest packet, header included
constexpr int PACK_HEAD_SIZE = 16;
constexpr int PACK_MAX_DATA = PACK_MAX_SIZE - PACK_HEAD_SIZE;  // 2984
// Longest message: 65535 full packets.
constexpr DWORD PACK_MAX_MESSAGE = 65535u * PACK_MAX_DATA;  // 195,556,440
static_assert(PACK_MAX_MESSAGE == 195556440u, "longest message");
// A single-packet send of this many bytes or more is refused.
constexpr DWORD PACK_SEND_LIMIT = 0x0FFFF000;
constexpr BYTE PACKTYPE_TCP = 34;
constexpr BYTE PACKTYPE_UDP = 2;
