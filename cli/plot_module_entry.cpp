// The plotting module's entry: the drawing code behind the table the tool
// reads, with every exception turned into a status and a message.
#include <exception>
#include <new>
#include <string>

#include "cli/plot_drawing.h"
#include "cli/plot_module_abi.h"
#include "toolkit/atomic_file.h"
#include "toolkit/conditions.h"

namespace coilfit::cli {
namespace {

// std::bad_alloc derives from std::exception, so its handler must stand before the general one, or
// running out of memory would be reported as CannotWrite.
template <typename Call>
PlotStatus Guarded(std::string& message, Call call) {
    try {
        call();
        return PlotStatus::Written;
    } catch (const std::bad_alloc&) {
        // `message` is left alone: ThrowPlotStatus ignores it for this status, and filling it
        // could need memory again.
        return PlotStatus::OutOfMemory;
    } catch (const toolkit::InputError& e) {
        message = e.what();
        return PlotStatus::BadInput;
    } catch (const std::exception& e) {
        message = e.what();
        return PlotStatus::CannotWrite;
    }
}

PlotStatus FitPlot(const std::string& path, const toolkit::RecordView& data, std::string& message) {
    return Guarded(message, [&] { DrawFitPlot(path, data); });
}

PlotStatus SeriesPlot(const std::string& path, const series::SeriesResult& result, std::string& message) {
    return Guarded(message, [&] { DrawSeriesPlot(path, result); });
}

PlotStatus Fonts(std::string& message) {
    return Guarded(message, [] { PrepareFonts(); });
}

// Must stay above Table, which keeps a pointer into this string: objects in one source file are
// initialised in order of definition.
const std::string Build = PlotModuleBuild();
const PlotModule Table{Build.c_str(), FitPlot, SeriesPlot, Fonts};

}  // namespace
}  // namespace coilfit::cli

// C linkage keeps the name unmangled, so that dlsym finds it under the text in PlotModuleEntry.
extern "C" __attribute__((visibility("default"))) const coilfit::cli::PlotModule* coilfit_plot_module() {
    return &coilfit::cli::Table;
}
