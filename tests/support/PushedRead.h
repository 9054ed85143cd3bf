#pragma once

// One read notification of a stream reader, made as the endpoints make it, for the tests,
// fuzzers and benchmarks that feed a reader without a socket.

#include <socketlib/wire/BufferPool.h>
#include <socketlib/wire/MessageSink.h>
#include <socketlib/wire/ReadWindow.h>

namespace testing_support {

// One read by source (source.Read(pBuf, nLen): a count, 0 or SOCKET_ERROR) into the
// reader's window (FrameReader or PacketStreamReader), its result pushed to the reader; no
// read when the window has no buffer. The reader's Push result: false when the sink
// returned false.
template <class Reader, class Source>
bool ReadOnce(Reader& reader, Source& source, socketlib::MessageSink& sink,
              socketlib::BufferPool* pPool = nullptr)
{
    const socketlib::ReadWindow window = reader.Window(pPool);
    if (window.pBuf == nullptr)
        return true;
    return reader.Push(source.Read(window.pBuf, window.nLen), sink, pPool);
}

}  // namespace testing_support
