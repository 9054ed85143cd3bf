#include "InputReader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#if defined(_WIN32)
#  include <io.h>
#  include <pthread.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <poll.h>
#  include <unistd.h>
#endif

namespace sockcat {

InputReader::InputReader(int fd, std::size_t maxLength, MessageFn onMessage, EndFn onEnd)
    : m_fd(fd), m_maxLength(maxLength), m_onMessage(std::move(onMessage)), m_onEnd(std::move(onEnd))
{
#if !defined(_WIN32)
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("sockcat: pipe");
        std::exit(1);
    }
#endif
}

InputReader::~InputReader()
{
    Stop();
#if !defined(_WIN32)
    ::close(m_wake[0]);
    ::close(m_wake[1]);
#endif
}

void InputReader::Start()
{
    m_thread = std::thread([this] { Run(); });
}

void InputReader::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping && !m_thread.joinable())
            return;
        m_stopping = true;
    }
    m_room.notify_all();
#if defined(_WIN32)
    // A read of standard input cannot be woken on Windows, only cancelled; the thread may not
    // be in it yet when the first cancel comes, so it is cancelled until the thread has ended.
    if (m_thread.joinable()) {
        const HANDLE thread = pthread_gethandle(m_thread.native_handle());
        do
            CancelSynchronousIo(thread);
        while (WaitForSingleObject(thread, 50) == WAIT_TIMEOUT);
        m_thread.join();
    }
#else
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
    if (m_thread.joinable())
        m_thread.join();
#endif
}

void InputReader::Done()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_inFlight;
    }
    m_room.notify_all();
}

bool InputReader::WaitForRoom()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_room.wait(lock, [this] { return m_stopping || m_inFlight < kMaxInFlight; });
    if (m_stopping)
        return false;
    ++m_inFlight;
    return true;
}

void InputReader::HandleLine(std::string_view line)
{
    ++m_lineNumber;
    auto message = std::make_shared<Message>();
    std::string error;
    if (!MessageFromLine(line, m_maxLength, *message, error)) {
        if (!error.empty())
            std::fprintf(stderr, "sockcat: line %zu: %s; line skipped\n", m_lineNumber, error.c_str());
        return;
    }
    if (WaitForRoom())
        m_onMessage(std::move(message));
}

void InputReader::Run()
{
    LineSplitter splitter;
    std::vector<char> buffer(1 << 16);
    auto onLine = [this](std::string_view line) { HandleLine(line); };
    for (;;) {
#if defined(_WIN32)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
        }
        DWORD got = 0;
        const HANDLE input = reinterpret_cast<HANDLE>(_get_osfhandle(m_fd));
        if (!ReadFile(input, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            if (GetLastError() == ERROR_OPERATION_ABORTED)
                return;  // stopped: deliver nothing more, not even the end
            break;  // a pipe whose writer has gone, or an error: the end of the input
        }
        const std::size_t n = got;
        if (n == 0)
            break;
#else
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            return;  // stopped: deliver nothing more, not even the end
        const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
#endif
        splitter.Feed(buffer.data(), static_cast<std::size_t>(n), onLine);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
    }
    splitter.Finish(onLine);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
    }
    m_onEnd();
}

}  // namespace sockcat
