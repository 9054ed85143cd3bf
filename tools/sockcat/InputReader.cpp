/*
 * Cuts chunks of standard input into lines, turns them into messages and passes them on, holding
 * the reader thread back while too many are unfinished. HandleChunk and HandleEnd feed the
 * splitter, which calls HandleLine; that waits in WaitForRoom until Done frees a place or Stop
 * ends the wait. The mutex guards the in-flight count and the stop flag, which the threads share.
 */
#include "InputReader.h"

#include <cstdio>

namespace sockcat {

InputReader::InputReader(std::size_t maxLength, MessageFn onMessage, EndFn onEnd)
    : m_maxLength(maxLength),
      m_onMessage(std::move(onMessage)),
      m_onEnd(std::move(onEnd)),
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

void InputReader::HandleLine(std::string_view line)
{
    // Counted before parsing, so that blank and malformed lines keep the reported numbers right.
    ++m_lineNumber;
    auto message = std::make_shared<Message>();
    std::string error;
    if (!MessageFromLine(line, m_maxLength, *message, error)) {
        if (!error.empty())
            std::fprintf(stderr, "sockcat: line %zu: %s; line skipped\n", m_lineNumber,
                         error.c_str());
        return;
    }
    if (WaitForRoom())
        m_onMessage(std::move(message));
}

void InputReader::HandleChunk(const char* data, std::size_t size)
{
    if (!Stopping())
        m_splitter.Feed(data, size, [this](std::string_view line) { HandleLine(line); });
}

void InputReader::HandleEnd()
{
    // The last line may lack its line feed.
    m_splitter.Finish([this](std::string_view line) { HandleLine(line); });
    if (!Stopping())
        m_onEnd();
}

}  // namespace sockcat
