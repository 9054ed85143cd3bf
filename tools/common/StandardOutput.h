#pragma once

// Standard output as the tools write it. Call PrepareStandardOutput once in main, before
// anything is written and before other threads start.

#include <functional>
#include <memory>

namespace tools {

// Bytes leave as they are written: a line ends in a line feed alone on every system (on
// Windows the stream is put in binary mode). A reader that has gone (a closed pipe) makes
// the next write fail with an error (EPIPE) that the tool reports, instead of ending the
// process with SIGPIPE (Windows has no such signal: the write fails there anyway).
void PrepareStandardOutput();

// Watches standard output on a thread of its own and calls onClosed there, once, when the
// output has no reader left (a pipe whose reader has gone, a terminal that hung up), so that
// a tool that writes rarely ends with its reader, not at its next write. The object owns the
// thread; the destructor wakes and joins it. Windows has no wait for a pipe's reader to go:
// there nothing is watched, and the next write fails as before.
class OutputWatcher {
public:
    explicit OutputWatcher(std::function<void()> onClosed);
    ~OutputWatcher();
    OutputWatcher(const OutputWatcher&) = delete;
    OutputWatcher& operator=(const OutputWatcher&) = delete;

private:
    struct Watch;  // the system's part
    std::unique_ptr<Watch> m_watch;
};

}  // namespace tools
