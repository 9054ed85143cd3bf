/*
 * Collects cells keyed by row and series name and prints them as a tab-separated table; the two
 * vectors keep the order of first use, which the sorted map would lose.
 */
#include "ChartData.h"

#include <algorithm>
#include <cstdio>

namespace sockbench {

void ChartData::Set(const std::string& row, const std::string& series, double value)
{
    if (std::find(m_rows.begin(), m_rows.end(), row) == m_rows.end())
        m_rows.push_back(row);
    if (std::find(m_series.begin(), m_series.end(), series) == m_series.end())
        m_series.push_back(series);
    // Setting the same cell again replaces its value and adds no second row or column.
    m_values[{row, series}] = value;
}

std::string ChartData::Text() const
{
    std::string text = "x";
    for (const auto& s : m_series)
        text += "\t" + s;
    text += "\n";
    for (const auto& row : m_rows) {
        text += row;
        for (const auto& s : m_series) {
            // A pair that was never set has no entry here and prints as NaN.
            const auto it = m_values.find({row, s});
            char cell[64];
            if (it == m_values.end())
                std::snprintf(cell, sizeof cell, "\tNaN");
            else
                std::snprintf(cell, sizeof cell, "\t%.6g", it->second);
            text += cell;
        }
        text += "\n";
    }
    return text;
}

}  // namespace sockbench
