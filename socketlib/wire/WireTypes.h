#pragma once

/// @file
/// The vocabulary of the wire code: the integer words its records are made of, the
/// Winsock codes its transports report, and the constants of both wire formats. Includes
/// no socket header, the system's or ours, so the wire code builds and is tested without
/// sockets.

#include <socketlib/platform/BaseTypes.h>
#include <socketlib/platform/Export.h>

/// @name The framed format: an 8-byte header (S_DATAHEAD) in front of every message
///@{
constexpr WORD DATAHEAD_MAGIC = 802;  ///< wMagic: 0x0322, the bytes 0x22, 0x03
constexpr int DATAHEAD_SIZE = 8;      ///< bytes of S_DATAHEAD on the wire
///@}

/// @name The packet format: messages cut into packets, each with a 16-byte header (S_INFOPACK_ZN)
///@{
constexpr int PACK_MAX_SIZE = 3000;  ///< largest packet, header included
constexpr int PACK_HEAD_SIZE = 16;   ///< bytes of S_INFOPACK_ZN on the wire
constexpr int PACK_MAX_DATA = PACK_MAX_SIZE - PACK_HEAD_SIZE;  ///< data bytes a packet: 2984
/// Longest message: 65535 full packets, 195,556,440 bytes.
constexpr DWORD PACK_MAX_MESSAGE = 65535u * PACK_MAX_DATA;
static_assert(PACK_MAX_MESSAGE == 195556440u, "longest message");
/// A single-packet send of this many bytes or more is refused.
constexpr DWORD PACK_SEND_LIMIT = 0x0FFFF000;
constexpr BYTE PACKTYPE_TCP = 34;  ///< byPackType of packet TCP
constexpr BYTE PACKTYPE_UDP = 2;   ///< byPackType of packet multicast
///@}
