#pragma once

// The frame writer. Internal to the library: the endpoints send through it.

#include <socketlib/wire/WireTypes.h>
#include <socketlib/wire/FrameTransport.h>
#include <socketlib/wire/SocketStats.h>

namespace socketlib {

// Longest message the writer accepts: its count is signed 32-bit.
constexpr DWORD FRAME_MAX_MESSAGE = 0x7FFFFFFF;
// No transmit call asks for more message bytes than this, bar bytes carried over from a
// failed step.
constexpr DWORD FRAME_SEND_STEP = 1048576;

// Sends one frame: the 8-byte header, then the message from the caller's memory in steps of
// at most 1 MiB, the header and the first step in one gathered transmit call (a transport
// that cannot gather sends the header alone, and the first step in a call of its own).
// Returns 0 when the header was not sent (or the message is longer than FRAME_MAX_MESSAGE,
// when nothing is sent), otherwise the number of message bytes sent. Runs on the caller's thread; blocks while the transport would block.
// pCounters, when given, counts the send: whole or not, and the message bytes sent;
// bManySenders: the endpoint's sends may run on several threads at once.
SOCKETLIB_API int WriteFrame(FrameTransport& transport, DWORD dwDataLen, const void* pData,
                             WORD wDataType, StatsCounters* pCounters = nullptr,
                             bool bManySenders = false);

}  // namespace socketlib
