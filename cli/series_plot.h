// The coilfit tool: a picture of a series, the pulses overlaid per volt of
// their charge.
#pragma once

#include <string>

#include "series/series_analysis.h"

namespace coilfit::cli {

// Throws InputError unless `path` ends in .svg or .png.
void CheckSeriesPlotName(const std::string& path);

// Every pulse after its switch instant, baseline taken off and divided by
// its charging voltage; the breakdown pulse and the one before it drawn
// heavy, the partial-discharge bursts marked. Drawn by the plotting module
// (cli/plot_module.h). Throws OutputError when the file cannot be written
// or the module cannot be loaded. PLplot is not thread-safe: one thread of
// a process at a time.
void WriteSeriesPlot(const std::string& path, const series::SeriesResult& result);

}  // namespace coilfit::cli
