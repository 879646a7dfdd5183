// The coilfit tool: a picture of one analysis.
#pragma once

#include <string>

#include "toolkit/analysis.h"
#include "workspace/analysis_workspace.h"

namespace coilfit::cli {
using namespace coilfit::toolkit;

// Throws InputError unless `path` names a format the plot can write.
void CheckPlotName(const std::string& path);

// Draws the record, its 11-point average and the fitted waveform over sample
// index (time on the top axis), shades the fit window, marks onset, peak,
// trough, discharge index and the masked steep samples, and puts the
// residual of the fit below. The format follows the extension: .svg or
// .png. Throws OutputError when the file cannot be written.
void WriteFitPlot(const std::string& path, const std::string& recordName, const AnalysisWorkspace& workspace,
                  const Verdict& verdict);

}  // namespace coilfit::cli
