#include <tools/common/StandardOutput.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tools {

// Ignored for the whole process: every write to a closed pipe or socket then fails with
// EPIPE. The library's own sends never raise it anyway.
void PrepareStandardOutput() { std::signal(SIGPIPE, SIG_IGN); }

// The watching thread polls standard output for no event at all: poll still reports an
// error (a pipe without a reader) or a hang-up, and nothing else, so it sleeps until then.
// A byte on a pipe of its own wakes it to end.
struct OutputWatcher::Watch {
    std::function<void()> onClosed;
    int wake[2] = {-1, -1};
    std::thread thread;

    void Run()
    {
        for (;;) {
            pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {wake[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[1].revents != 0)
                return;
            if (fds[0].revents & (POLLERR | POLLHUP)) {
                onClosed();
                return;
            }
            if (fds[0].revents & POLLNVAL)
                return;  // no standard output at all: nothing to watch
        }
    }
};

OutputWatcher::OutputWatcher(std::function<void()> onClosed) : m_watch(std::make_unique<Watch>())
{
    m_watch->onClosed = std::move(onClosed);
    if (::pipe2(m_watch->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    Watch* watch = m_watch.get();
    watch->thread = std::thread([watch] { watch->Run(); });
}

OutputWatcher::~OutputWatcher()
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_watch->wake[1], &byte, 1);
    m_watch->thread.join();
    ::close(m_watch->wake[0]);
    ::close(m_watch->wake[1]);
}

}  // namespace tools
