/*
 * Starts a program with posix_spawn and serves its three pipes from background threads. Two
 * threads run Collect to gather the outputs, one runs Feed to write queued input, and a reaper
 * thread records the exit status. They share the streams, the input queue and the status under
 * m_mutex, and announce changes through m_changed, on which the waiting calls sleep. The
 * destructor ends the child first and then joins the threads.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testing_support {

namespace {

void MakePipe(int fds[2])
{
    // Close-on-exec keeps these descriptors out of other children: a stray copy of a write end
    // would keep its reader from ever seeing the end. The dup2 actions make copies without the
    // flag, so this child keeps just 0, 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    // A write to a child that has gone must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);

    // Index 0 is the read end and 1 the write end. The parent must close the child's ends after
    // the spawn; holding out[1] itself, it would never read the end of the output.
    int in[2], out[2], err[2];
    MakePipe(in);
    MakePipe(out);
    MakePipe(err);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The child starts with no signal blocked, whatever the test's threads block.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so the SIG_IGN set above would reach the child
    // without this.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The pointers refer to argv's own strings, which outlive the call. argv needs at least the
    // program's path, which is not looked up in PATH.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        // posix_spawn returns its error number, so rc is used here and not errno.
        throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
    }
    m_stdin = in[1];

    m_outThread = std::thread([this, fd = out[0]] { Collect(fd, m_out); });
    m_errThread = std::thread([this, fd = err[0]] { Collect(fd, m_err); });
    m_inThread = std::thread([this] { Feed(); });
    m_reaper = std::thread([this] {
        // Wait without reaping first: while the status is unset the pid cannot be reused, so
        // Signal and the destructor never hit another process.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        // Reaping and setting the status happen under one lock, so whoever holds the lock and
        // finds no status knows the pid is still the child's.
        std::lock_guard<std::mutex> lock(m_mutex);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        // An exit code of 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        m_changed.notify_all();
    });
}

ChildProcess::~ChildProcess()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_status)
            ::kill(m_pid, SIGKILL);
        m_closeStdin = true;
        m_changed.notify_all();
    }
    // Joined without the lock, because the threads need it to finish.
    m_reaper.join();
    m_inThread.join();
    m_outThread.join();
    m_errThread.join();
}

void ChildProcess::Collect(int fd, Stream& stream)
{
    char buffer[65536];
    for (;;) {
        // Reads without the lock, so a silent child does not hold up the other threads. A read
        // error ends the stream just as the end of file does.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n <= 0) {
            stream.ended = true;
            m_changed.notify_all();
            break;
        }
        stream.text.append(buffer, static_cast<std::size_t>(n));
        m_changed.notify_all();
    }
    ::close(fd);
}

void ChildProcess::Feed()
{
    for (;;) {
        std::string chunk;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_toWrite.empty() || m_closeStdin; });
            // Checked for emptiness and not for m_closeStdin, so that bytes still queued at the
            // close are written first.
            if (m_toWrite.empty())
                break;
            chunk = std::move(m_toWrite.front());
            m_toWrite.pop_front();
        }
        std::size_t done = 0;
        // A write may take part of the chunk: if 65536 of 100000 bytes go, the next round writes
        // the other 34464. After a failure the rest of the chunk is dropped and the queue goes on.
        while (done < chunk.size()) {
            const ssize_t n = ::write(m_stdin, chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // the child has gone or closed its input
            done += static_cast<std::size_t>(n);
        }
    }
    ::close(m_stdin);
}

void ChildProcess::Write(std::string bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_toWrite.push_back(std::move(bytes));
    m_changed.notify_all();
}

void ChildProcess::CloseStdin()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closeStdin = true;
    m_changed.notify_all();
}

bool ChildProcess::WaitStream(Stream& stream, const std::function<bool(const std::string&)>& pred,
                              Deadline deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // pred runs with m_mutex held, so it must not call Stdout, Stderr or another member that
    // locks. It is asked once more afterwards because the end of the stream also stops the wait.
    return m_changed.wait_until(lock, deadline, [&] {
        return pred(stream.text) || stream.ended;
    }) && pred(stream.text);
}

bool ChildProcess::WaitStdout(const std::function<bool(const std::string&)>& pred,
                              Deadline deadline)
{
    return WaitStream(m_out, pred, deadline);
}

bool ChildProcess::WaitStderr(const std::function<bool(const std::string&)>& pred,
                              Deadline deadline)
{
    return WaitStream(m_err, pred, deadline);
}

std::string ChildProcess::Stdout()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_out.text;
}

std::string ChildProcess::Stderr()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_err.text;
}

std::optional<int> ChildProcess::WaitExit(Deadline deadline)
{
    // Its output is complete too once the status is there: both pipes have reached their end.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_until(lock, deadline, [this] { return m_status && m_out.ended && m_err.ended; });
    // If both outputs have ended but the child has not, m_status is itself empty, so the caller
    // still gets nothing.
    return m_out.ended && m_err.ended ? m_status : std::nullopt;
}

void ChildProcess::Signal(int signal)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_status)
        ::kill(m_pid, signal);
}

}  // namespace testing_support
