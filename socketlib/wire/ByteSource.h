#pragma once

/// @file
/// socketlib::ByteSource, where a reader's bytes come from.

#include <socketlib/wire/WireTypes.h>

namespace socketlib {

/// Where a reader's bytes come from: one read call of the endpoint's transport (recv on a
/// stream, recvfrom on a datagram socket). Called only on the reader's own thread.
class SOCKETLIB_API ByteSource {
public:
    virtual ~ByteSource() = default;
    /// One read of at most nLen bytes into pBuf: the count (0 when the peer has closed), or
    /// SOCKET_ERROR.
    virtual int Read(BYTE* pBuf, int nLen) = 0;
};

}  // namespace socketlib
