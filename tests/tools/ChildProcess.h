#pragma once

// Runs a program as a child process with its standard input, output and error on pipes.
// Background threads feed standard input and collect the two outputs, so neither side can
// block the other; every wait has a deadline. The destructor kills the child (by its pid)
// if it is still running and reaps it.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class ChildProcess {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    static Deadline In(std::chrono::milliseconds ms)
    {
        return std::chrono::steady_clock::now() + ms;
    }

    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Queues bytes for standard input; they are written in order on a thread of their own.
    void Write(std::string bytes);
    // Closes standard input once everything queued has been written.
    void CloseStdin();

    // Waits until pred holds for the output collected so far. False when the deadline
    // passes, or when the stream has ended without pred holding.
    bool WaitStdout(const std::function<bool(const std::string&)>& pred, Deadline deadline);
    bool WaitStderr(const std::function<bool(const std::string&)>& pred, Deadline deadline);
    std::string Stdout();
    std::string Stderr();

    // The exit status (128 + signal number when a signal ended it) once the child has ended
    // and all its output has been collected, or nothing when that has not happened by the
    // deadline.
    std::optional<int> WaitExit(Deadline deadline);
    void Signal(int signal);

private:
    struct Stream {
        std::string text;
        bool ended = false;
    };
    void Collect(int fd, Stream& stream);
    void Feed();
    bool WaitStream(Stream& stream, const std::function<bool(const std::string&)>& pred,
                    Deadline deadline);

    pid_t m_pid = -1;
    int m_stdin = -1;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Stream m_out;
    Stream m_err;
    std::deque<std::string> m_toWrite;
    bool m_closeStdin = false;
    std::optional<int> m_status;

    std::thread m_outThread;
    std::thread m_errThread;
    std::thread m_inThread;
    std::thread m_reaper;
};

}  // namespace testing_support
