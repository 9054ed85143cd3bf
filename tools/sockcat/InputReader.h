#pragma once

// Reads messages, one a line, from standard input on a thread of its own (the portable
// layer's StandardInput), so that the loop thread is never held up by input. Each good line
// becomes a Message handed to onMessage on the reader thread (which posts it to the loop);
// a malformed line is reported on standard error with its number and skipped. At most a few
// messages are in flight: the reader waits for Done before it reads on, so a fast input
// cannot pile up behind a slow peer.

#include "MessageLine.h"

#include <tools/common/StandardInput.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace sockcat {

class InputReader {
public:
    using MessageFn = std::function<void(std::shared_ptr<Message>)>;
    using EndFn = std::function<void()>;

    // maxLength: the longest message the endpoint can send; longer lines are skipped.
    InputReader(std::size_t maxLength, MessageFn onMessage, EndFn onEnd);
    // Stops and joins the thread.
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // Starts reading. Once only; any thread.
    void Start();
    // Wakes the thread and joins it; nothing is delivered afterwards. Any thread but the
    // reader's own.
    void Stop();
    // The handler of one delivered message has finished with it. Any thread.
    void Done();

private:
    // Reader thread.
    void HandleChunk(const char* data, std::size_t size);
    void HandleEnd();
    void HandleLine(std::string_view line);
    bool WaitForRoom();
    bool Stopping();

    static constexpr int kMaxInFlight = 4;

    std::size_t m_maxLength;
    MessageFn m_onMessage;
    EndFn m_onEnd;
    LineSplitter m_splitter;
    std::size_t m_lineNumber = 0;

    std::mutex m_mutex;
    std::condition_variable m_room;
    int m_inFlight = 0;
    bool m_stopping = false;
    // Last: its thread uses the members above until it is stopped.
    tools::StandardInput m_input;
};

}  // namespace sockcat
