#pragma once

// Reads messages from standard input on a thread of its own (the portable layer's
// StandardInput), so that the loop thread is never held up by input: one a line, or with
// raw input the bytes as they come, cut into messages of at most a chunk's length. Each
// message is handed to onMessage on the reader thread (which posts it to the loop). The
// first line that does not parse is reported on standard error with its number, and ends
// the reading: onBadLine runs instead of onEnd. A line whose message cannot be made (too
// long, a file that cannot be read) is reported and skipped, and counts as input unsent. At most a few messages are in flight:
// the reader waits for Done before it reads on, so a fast input cannot pile up behind a
// slow peer.

#include "MessageLine.h"

#include <tools/common/StandardInput.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace sockcat {

class InputReader {
public:
    using MessageFn = std::function<void(std::shared_ptr<Message>)>;
    using EndFn = std::function<void()>;

    // How the input is cut into messages.
    struct Format {
        std::size_t maxLength;                 // the longest message the endpoint can send
        std::optional<std::uint16_t> rawType;  // set: raw bytes, sent with this data type
        std::size_t chunk = 0;                 // raw: the longest message to make
    };

    InputReader(Format format, MessageFn onMessage, EndFn onEnd, EndFn onBadLine);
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
    // Input read and not yet done with: bytes being cut into messages, or messages not yet
    // handed back through Done. Any thread.
    bool Holding() const { return m_cutting.load() || m_unsent.load() != 0; }
    // True when messages were read that were never handed back through Done; after Stop,
    // input that the run leaves unsent. Any thread.
    bool Unsent() const { return m_skipped.load() || m_unsent.load() != 0; }

private:
    // Reader thread.
    void HandleChunk(const char* data, std::size_t size);
    void HandleEnd();
    void HandleLine(std::string_view line);
    void Deliver(std::shared_ptr<Message> message);
    bool WaitForRoom();
    bool Stopping();

    static constexpr int kMaxInFlight = 4;

    Format m_format;
    MessageFn m_onMessage;
    EndFn m_onEnd;
    EndFn m_onBadLine;
    LineSplitter m_splitter;
    std::size_t m_lineNumber = 0;
    bool m_failed = false;  // reader thread: a line was not a message, nothing more is read

    std::atomic<bool> m_cutting{false};  // the reader thread holds bytes not yet messages
    std::atomic<int> m_unsent{0};        // messages made and not yet handed back
    std::atomic<bool> m_skipped{false};  // a line's message could not be made
    std::mutex m_mutex;
    std::condition_variable m_room;
    int m_inFlight = 0;
    bool m_stopping = false;
    // Last: its thread uses the members above until it is stopped.
    tools::StandardInput m_input;
};

}  // namespace sockcat
