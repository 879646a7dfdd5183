// The history report: one self-contained HTML page (no script, nothing
// fetched) with each quantity's individuals, moving-range and EWMA charts as
// inline SVG, the violations marked and listed with their units, the changes
// of set-up within a chart marked and named, a breakdown by station, by lot
// (and by set-up where they differ), and Cpk.
#pragma once

#include <ostream>
#include <string>

#include "history/history.h"

namespace coilfit::history {

// Points drawn one by one; a longer chart is drawn as the range of the
// points of each of this many columns, which keeps a page of 100,000
// records quick to open and shows every excursion still.
inline constexpr std::size_t MaxDrawnPoints = 1500;
// Violations listed in the table; the charts mark every one of them.
inline constexpr std::size_t MaxListedViolations = 1000;
// Changes of set-up named under a chart; the chart draws every one.
inline constexpr std::size_t MaxListedSetupChanges = 20;

void WriteHistoryReport(std::ostream& out, const HistoryResult& history, const std::string& title);

}  // namespace coilfit::history
