#include <tools/common/StandardOutput.h>

#include <cstdio>

#include <fcntl.h>
#include <io.h>

namespace tools {

void PrepareStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }

// Nothing to wait on: a pipe tells its writer that the reader has gone only by failing a
// write.
struct OutputWatcher::Watch {};

OutputWatcher::OutputWatcher(std::function<void()>) : m_watch(std::make_unique<Watch>()) {}

OutputWatcher::~OutputWatcher() = default;

}  // namespace tools
