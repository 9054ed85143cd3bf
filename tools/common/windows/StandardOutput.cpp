/*
 * Switches standard output to binary, so that newline bytes go out unchanged.
 */
#include <tools/common/StandardOutput.h>

#include <cstdio>

#include <fcntl.h>
#include <io.h>

namespace tools {

void PrepareStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }

}  // namespace tools
