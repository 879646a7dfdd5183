// The coilfit tool: the plotting module, a shared module installed with the
// tool that holds every plot's drawing code and links PLplot, cairo, pango
// and fontconfig, so that the tool loads them only when it draws. The fit and
// series plots (cli/fit_plot.h, cli/series_plot.h) are drawn through it.
#pragma once

#include <string>

#include "cli/plot_module_abi.h"

namespace coilfit::cli {

// Where the tool looks for the module: the module's directory as installed,
// relative to the directory of the running tool (the build tree lays the two
// out the same way).
std::string PlotModulePath();

// The module's real path, once checked: a regular file owned by the user or
// by root that nobody else may change, in a directory likewise. Throws
// OutputError naming the path and what is wrong.
std::string LocatePlotModule();

// The module, loaded on the first call and kept: the file LocatePlotModule
// checked, of this very build, with the font configuration loaded before
// any plot (PrepareFonts in cli/plot_drawing.h). Throws OutputError naming
// the path and what is wrong.
const PlotModule& LoadPlotModule();

// The module's status as the tool's exceptions: InputError, OutputError or
// std::bad_alloc; nothing for Written.
void ThrowPlotStatus(PlotStatus status, const std::string& message, const std::string& path);

// LoadPlotModule, for a process about to draw. Throws OutputError.
void PreparePlotting();

}  // namespace coilfit::cli
