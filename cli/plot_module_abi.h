// The coilfit tool: what the plotting module offers the tool that loads it.
// Both are built from the same sources in one build; the tool refuses a
// module whose build tag differs (another version, or records laid out
// otherwise), since they share C++ types across the boundary.
#pragma once

#include <string>

#include "coilfit_version.h"
#include "series/series_analysis.h"
#include "toolkit/record_view.h"

namespace coilfit::cli {

// What a call into the module came to; the module lets no exception out.
enum class PlotStatus : int { Written, BadInput, CannotWrite, OutOfMemory };

struct PlotModule {
    const char* build;  // PlotModuleBuild() of the module's build
    // Each writes `message` unless it returns Written.
    PlotStatus (*fitPlot)(const std::string& path, const toolkit::RecordView& data, std::string& message);
    PlotStatus (*seriesPlot)(const std::string& path, const series::SeriesResult& result, std::string& message);
    PlotStatus (*prepareFonts)(std::string& message);
};

// The module's one exported symbol: extern "C" const PlotModule* coilfit_plot_module().
inline constexpr const char* PlotModuleEntry = "coilfit_plot_module";
using PlotModuleEntryFunction = const PlotModule* (*)();

// The version and the size of every record that crosses the boundary.
inline std::string PlotModuleBuild() {
    return "coilfit " COILFIT_VERSION_TEXT "; " + std::to_string(sizeof(toolkit::RecordView)) + " " +
           std::to_string(sizeof(toolkit::CircuitCurve)) + " " + std::to_string(sizeof(series::SeriesResult)) + " " +
           std::to_string(sizeof(series::Pulse)) + " " + std::to_string(sizeof(std::string));
}

}  // namespace coilfit::cli
