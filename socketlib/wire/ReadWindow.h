#pragma once

/// @file
/// socketlib::ReadWindow, where a stream reader's next read lands.

#include <socketlib/wire/WireTypes.h>

namespace socketlib {

/// Where the endpoint's next read for a stream reader lands, and the most it may take: the
/// endpoint makes one read of at most nLen bytes at pBuf and pushes the count to the reader.
/// A null pBuf: nothing is to be read. Valid until that push.
struct ReadWindow {
    BYTE* pBuf = nullptr;  ///< where the read lands, in the reader's buffer
    int nLen = 0;          ///< the most the read may take
};

}  // namespace socketlib
