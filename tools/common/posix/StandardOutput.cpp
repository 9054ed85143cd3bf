#include <tools/common/StandardOutput.h>

#include <csignal>

namespace tools {

// Ignored for the whole process: every write to a closed pipe or socket then fails with
// EPIPE. The library's own sends never raise it anyway.
void PrepareStandardOutput() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace tools
