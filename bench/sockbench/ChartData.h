#pragma once

// The figures of one chart as a table for gnuplot: one row a value of the x axis (message
// size, connections), one column a series (a peer), tab-separated under a header row of
// the series' names, missing cells NaN. Built by the report on sockbench's main thread.

#include <map>
#include <string>
#include <vector>

namespace sockbench {

class ChartData {
public:
    // The row is named by its x value; rows come out in the order first set.
    void Set(const std::string& row, const std::string& series, double value);
    std::string Text() const;

private:
    std::vector<std::string> m_rows, m_series;
    std::map<std::pair<std::string, std::string>, double> m_values;
};

}  // namespace sockbench
