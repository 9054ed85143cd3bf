/*
 * Builds a stats line in one string: the kind, the elapsed time, four rates from the difference of
 * two snapshots, then the totals of the later one.
 */
#include <tools/common/StatsLine.h>

#include <cstdio>

namespace tools {

namespace {

void AppendRate(std::string& line, const char* key, double perSecond)
{
    char text[64];
    std::snprintf(text, sizeof text, " %s=%.3f", key, perSecond);
    line += text;
}

}  // namespace

std::string FormatStatsLine(const char* kind, double elapsed, double window,
                            const S_SOCKSTATS& since, const S_SOCKSTATS& now)
{
    std::string line = kind;
    char text[64];
    std::snprintf(text, sizeof text, " t=%.3f", elapsed);
    line += text;
    // A window of zero or less counts as one second, which keeps the division below finite.
    const double seconds = window > 0 ? window : 1;
    // The subtraction is unsigned: a count lower in now than in since would wrap to a huge rate.
    // 3000000 bytes more over 2 seconds, with unit 1e6, print as 1.500.
    auto rate = [&](ULONGLONG S_SOCKSTATS::*field, double unit) {
        return static_cast<double>(now.*field - since.*field) / unit / seconds;
    };
    AppendRate(line, "rx_msgs_s", rate(&S_SOCKSTATS::ullMsgRecv, 1));
    AppendRate(line, "rx_mb_s", rate(&S_SOCKSTATS::ullBytesRecv, 1e6));
    AppendRate(line, "tx_msgs_s", rate(&S_SOCKSTATS::ullMsgSent, 1));
    AppendRate(line, "tx_mb_s", rate(&S_SOCKSTATS::ullBytesSent, 1e6));
    line += ' ';
    line += FormatCounts(now);
    return line;
}

std::string FormatCounts(const S_SOCKSTATS& counts)
{
    std::string text;
    for (const socketlib::StatField& f : socketlib::kStatFields) {
        // Matched by member pointer, so these four appear even at zero, whatever their printed
        // names.
        const bool always =
            f.field == &S_SOCKSTATS::ullMsgRecv || f.field == &S_SOCKSTATS::ullBytesRecv ||
            f.field == &S_SOCKSTATS::ullMsgSent || f.field == &S_SOCKSTATS::ullBytesSent;
        if (!always && counts.*f.field == 0)
            continue;
        if (!text.empty())
            text += ' ';
        text += f.name;
        text += '=';
        text += std::to_string(counts.*f.field);
    }
    return text;
}

}  // namespace tools
