#pragma once

// The lines of sockcat --stats: "stats" every period and "summary" at exit, then key=value
// pairs separated by single spaces, stable for scripts (tools/sockcat/README.md lists the
// keys); the soak prints the same counts. Pure code.

#include <socketlib/wire/SocketStats.h>

#include <string>

namespace tools {

// One line without its "sockcat: " prefix or newline. elapsed: seconds since the endpoint
// was opened; the rates are over the `window` seconds in which the counts went from
// `since` to `now`. Delivery and send totals always appear, every other count only when
// it is not zero.
std::string FormatStatsLine(const char* kind, double elapsed, double window,
                            const S_SOCKSTATS& since, const S_SOCKSTATS& now);
// The counts alone, as key=value pairs: delivery and send totals always, the others when
// they are not zero.
std::string FormatCounts(const S_SOCKSTATS& counts);

}  // namespace tools
