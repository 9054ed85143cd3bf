#pragma once

// Reads the process's standard input on a thread of its own and hands each chunk read to a
// callback there, so that no other thread is ever held up by input. Stop wakes the thread
// even while a read blocks (on Windows, where a read of standard input cannot be woken, it is
// cancelled) and joins it. The object owns the reading thread; Start and Stop may be called
// from any other thread, one call at a time.

#include <cstddef>
#include <functional>
#include <memory>

namespace tools {

class StandardInput {
public:
    // Reading thread: the bytes just read (never none). Nothing is delivered once Stop has
    // begun, though a call already running may still finish.
    using ChunkFn = std::function<void(const char* data, std::size_t size)>;
    // Reading thread, once: the input has ended (or failed) before Stop.
    using EndFn = std::function<void()>;

    StandardInput(ChunkFn onChunk, EndFn onEnd);
    // Stops and joins the thread.
    ~StandardInput();
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

    // Starts reading. Once only.
    void Start();
    // Wakes the thread and joins it; no callback runs once it has returned. A callback that
    // waits for something must be released by its owner before Stop. Any number of times;
    // never from a callback (the thread would wait for itself).
    void Stop();

private:
    struct Reader;  // the system's part: the thread and what wakes it
    std::unique_ptr<Reader> m_reader;
};

}  // namespace tools
