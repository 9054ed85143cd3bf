#include "InputReader.h"

#include <algorithm>
#include <cstdio>

namespace sockcat {

namespace {

// True when a line holds bytes that no text line of messages has: a hint that the input is
// a file of bytes.
bool LooksBinary(std::string_view line)
{
    return std::any_of(line.begin(), line.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t' && c != '\r') || u >= 0x7f;
    });
}

}  // namespace

InputReader::InputReader(Format format, MessageFn onMessage, EndFn onEnd, EndFn onBadLine)
    : m_format(format),
      m_onMessage(std::move(onMessage)),
      m_onEnd(std::move(onEnd)),
      m_onBadLine(std::move(onBadLine)),
      m_input([this](const char* data, std::size_t size) { HandleChunk(data, size); },
              [this] { HandleEnd(); })
{
}

InputReader::~InputReader() { Stop(); }

void InputReader::Start() { m_input.Start(); }

void InputReader::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // A reader waiting for room is let go first; the input then wakes a reader in a read.
    m_room.notify_all();
    m_input.Stop();
}

void InputReader::Done()
{
    --m_unsent;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_inFlight;
    }
    m_room.notify_all();
}

bool InputReader::Stopping()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

bool InputReader::WaitForRoom()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_room.wait(lock, [this] { return m_stopping || m_inFlight < kMaxInFlight; });
    if (m_stopping)
        return false;
    // The place is taken under the lock that tested for it. With four in flight, the fifth message
    // waits here until Done lowers the count to three.
    ++m_inFlight;
    return true;
}

void InputReader::Deliver(std::shared_ptr<Message> message)
{
    // Counted before the wait: a message that the run never takes is input left unsent.
    ++m_unsent;
    if (WaitForRoom())
        m_onMessage(std::move(message));
}

void InputReader::HandleLine(std::string_view line)
{
    if (m_failed)
        return;
    ++m_lineNumber;
    InputLine parsed = ParseInputLine(line);
    if (parsed.kind == InputLine::Kind::Error) {
        // Whatever follows is no more likely to be lines: one error, and the run ends.
        m_failed = true;
        std::fprintf(stderr, "sockcat: line %zu: %s; nothing more is read%s\n", m_lineNumber,
                     parsed.error.c_str(),
                     LooksBinary(line) ? " (for bytes that are not lines: --raw)" : "");
        if (!Stopping())
            m_onBadLine();
        return;
    }
    auto message = std::make_shared<Message>();
    std::string error;
    if (MessageFromParsedLine(std::move(parsed), m_format.maxLength, *message, error)) {
        Deliver(std::move(message));
    } else if (!error.empty()) {
        // A message that cannot be sent (too long, a file that cannot be read): the others
        // still go, and the run tells at its end that not all of the input went.
        m_skipped = true;
        std::fprintf(stderr, "sockcat: line %zu: %s; line skipped\n", m_lineNumber, error.c_str());
    }
}

void InputReader::HandleChunk(const char* data, std::size_t size)
{
    if (Stopping() || m_failed)
        return;
    m_cutting = true;
    if (m_format.rawType) {
        for (std::size_t at = 0; at < size && !Stopping();) {
            const std::size_t length = std::min(m_format.chunk, size - at);
            auto message = std::make_shared<Message>();
            message->type = *m_format.rawType;
            message->bytes.assign(data + at, data + at + length);
            Deliver(std::move(message));
            at += length;
        }
    } else {
        m_splitter.Feed(data, size, [this](std::string_view line) { HandleLine(line); });
    }
    m_cutting = false;
}

void InputReader::HandleEnd()
{
    // The last line may lack its line feed.
    if (!m_format.rawType)
        m_splitter.Finish([this](std::string_view line) { HandleLine(line); });
    if (!Stopping() && !m_failed)
        m_onEnd();
}

}  // namespace sockcat
