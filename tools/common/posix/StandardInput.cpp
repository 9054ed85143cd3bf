/*
 * Reads standard input on a thread of its own, hands each chunk to one callback and the end of the
 * input to another. Start launches the thread; Stop sets a flag, writes the wake pipe and joins,
 * so no callback is still running when it returns. The wake byte is not drained, so a reader
 * serves for one Start only.
 */
#include <tools/common/StandardInput.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

// The reading thread waits in poll for the input or for a byte on a pipe of its own, which
// Stop writes.

namespace tools {

struct StandardInput::Reader {
    ChunkFn onChunk;
    EndFn onEnd;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread thread;

    void Run()
    {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            // Looked at before the input, so a stop wins even when data is waiting too.
            if (fds[1].revents != 0)
                return;  // stopped: deliver nothing more, not even the end
            const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Zero is the end of the input and a negative count a lasting error; both are reported
            // through onEnd.
            if (n <= 0)
                break;
            if (stopping)
                return;
            onChunk(buffer.data(), static_cast<std::size_t>(n));
        }
        if (!stopping)
            onEnd();
    }
};

StandardInput::StandardInput(ChunkFn onChunk, EndFn onEnd) : m_reader(std::make_unique<Reader>())
{
    m_reader->onChunk = std::move(onChunk);
    m_reader->onEnd = std::move(onEnd);
    if (::pipe2(m_reader->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
}

StandardInput::~StandardInput()
{
    Stop();
    ::close(m_reader->wake[0]);
    ::close(m_reader->wake[1]);
}

void StandardInput::Start()
{
    Reader* reader = m_reader.get();
    reader->thread = std::thread([reader] { reader->Run(); });
}

void StandardInput::Stop()
{
    m_reader->stopping = true;
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_reader->wake[1], &byte, 1);
    // Not joinable if Start never ran or an earlier Stop has joined, so the destructor may call
    // Stop again.
    if (m_reader->thread.joinable())
        m_reader->thread.join();
}

}  // namespace tools
