// The coilfit tool: a picture of one analysis, for an engineer to read at a glance.
#pragma once

#include <string>

#include "toolkit/record_view.h"

namespace coilfit::cli {
using namespace coilfit::toolkit;

// Throws InputError unless `path` names a format the plot can write.
void CheckPlotName(const std::string& path);

// Draws the fit: a main panel zoomed on the ringing (the record, its 11-point
// average, the exported fit and the circuit fit, the landmarks, the fit
// window and the samples the circuit fit left out, clipped ones in orange), the residuals over the span they exist for, on a scale that
// outliers do not set, and the whole record below. The title gives the file,
// the test conditions, L and R of each fit with its rms residual and verdict.
// The format follows the extension, .svg or .png; an SVG also carries the
// title and the names of what is drawn as text. The picture is drawn in
// memory, checked whole, and written atomically (WriteFileAtomically).
// Drawn by the plotting module (cli/plot_module.h), loaded on the first plot.
// Throws OutputError when the file cannot be written or the module cannot be
// loaded. PLplot is not thread-safe: one thread of a process at a time.
void WriteFitPlot(const std::string& path, const RecordView& data);

}  // namespace coilfit::cli
