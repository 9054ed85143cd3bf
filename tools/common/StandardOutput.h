#pragma once

// Standard output as the tools write it. Call PrepareStandardOutput once in main, before
// anything is written and before other threads start.

namespace tools {

// Bytes leave as they are written: a line ends in a line feed alone on every system (on
// Windows the stream is put in binary mode). A reader that has gone (a closed pipe) makes
// the next write fail with an error (EPIPE) that the tool reports, instead of ending the
// process with SIGPIPE (Windows has no such signal: the write fails there anyway).
void PrepareStandardOutput();

}  // namespace tools
