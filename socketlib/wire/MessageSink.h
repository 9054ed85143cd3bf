#pragma once

/// @file
/// socketlib::MessageSink, where a reader hands each complete message.

#include <socketlib/wire/WireTypes.h>

namespace socketlib {

/// Where a reader (a stream reader or the datagram reassembler) hands each complete message:
/// normally the endpoint's hooks. Called on the reader's thread, once per message, in the
/// order of the messages.
class SOCKETLIB_API MessageSink {
public:
    virtual ~MessageSink() = default;
    /// pData lies in the reader's buffer and is valid only during the call. Returns false
    /// when the reader no longer exists (the host's handler destroyed the endpoint that owns
    /// it): the reader then returns at once and touches nothing of its own.
    virtual bool Deliver(DWORD dwDataLen, BYTE* pData, WORD wDataType) = 0;
};

}  // namespace socketlib
