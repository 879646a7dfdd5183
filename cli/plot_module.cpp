/*
 * Finds, checks and loads the shared plotting module, then passes plot requests to it through its
 * function table. The path is derived from the running executable, resolved and checked for
 * ownership before it is opened; the build tag is compared before any table function is called.
 * Every later plot shares the one loaded table, and the statuses that come back are turned into
 * exceptions here.
 */
#include "cli/plot_module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "cli/fit_plot.h"
#include "cli/plot_format.h"
#include "cli/series_plot.h"
#include "toolkit/atomic_file.h"
#include "toolkit/conditions.h"

namespace coilfit::cli {
namespace {

using toolkit::InputError;
using toolkit::OutputError;

[[noreturn]] void CannotLoad(const std::string& path, const std::string& why) {
    throw OutputError("the plots: cannot load the plotting module " + path + ": " + why);
}

// Owned by the user or by root and writable by nobody else.
void CheckOwnership(const std::string& shown, const std::string& path, bool directory) {
    struct stat status {};
    // stat leaves the reason in errno, which is read before another call can overwrite it.
    if (::stat(path.c_str(), &status) != 0) CannotLoad(shown, std::strerror(errno));
    if (directory ? !S_ISDIR(status.st_mode) : !S_ISREG(status.st_mode)) {
        CannotLoad(shown, directory ? path + " is not a directory" : "not a regular file");
    }
    if (status.st_uid != 0 && status.st_uid != ::geteuid()) {
        CannotLoad(shown, path + " belongs to another user");
    }
    if ((status.st_mode & S_IWOTH) != 0) CannotLoad(shown, path + " may be changed by anyone");
}

// Runs once per successful load. `path` is the name shown in messages, while `real`, the resolved
// file that passed the checks, is the one opened.
const PlotModule* Load() {
    const std::string path = PlotModulePath();
    const std::filesystem::path real = LocatePlotModule();
    // Its own symbols stay its own: the tool's copies of the toolkit are not
    // the module's.
    void* handle = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        CannotLoad(path, why != nullptr ? why : "not a loadable module");
    }
    const auto entry = reinterpret_cast<PlotModuleEntryFunction>(::dlsym(handle, PlotModuleEntry));
    const PlotModule* module = entry != nullptr ? entry() : nullptr;
    if (module == nullptr) CannotLoad(path, std::string("no ") + PlotModuleEntry);
    // This comes before the first call through the table, because even prepareFonts takes a
    // std::string whose layout both sides must share.
    if (PlotModuleBuild() != module->build) {
        CannotLoad(path, "built for " + std::string(module->build) + ", not for " + PlotModuleBuild());
    }
    // The fonts before any plot: see PrepareFonts.
    std::string message;
    ThrowPlotStatus(module->prepareFonts(message), message, "the plots");
    return module;  // kept loaded until the process ends
}

}  // namespace

std::string LocatePlotModule() {
    const std::string path = PlotModulePath();
    std::error_code error;
    // canonical follows every symbolic link and fails when the file does not exist, so the checks
    // below see the actual file and the directory that really holds it.
    const std::filesystem::path real = std::filesystem::canonical(path, error);
    if (error) CannotLoad(path, error.message() + "; reinstall coilfit");
    CheckOwnership(path, real.string(), false);
    CheckOwnership(path, real.parent_path().string(), true);
    return real.string();
}

std::string PlotModulePath() {
    std::error_code error;
    const std::filesystem::path tool = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw OutputError(std::string("the plots: cannot find the running tool: ") + error.message());
    // Joined to the executable's directory and tidied as text only: with a directory of "../lib",
    // a tool in /opt/x/bin would look in /opt/x/lib.
    return (tool.parent_path() / COILFIT_PLOT_MODULE_DIRECTORY / COILFIT_PLOT_MODULE_FILE).lexically_normal().string();
}

// If Load throws, the static stays uninitialised and the next call tries again.
const PlotModule& LoadPlotModule() {
    // Loaded once, by the first thread that asks (a static's initialisation is thread-safe).
    static const PlotModule* const module = Load();
    return *module;
}

void ThrowPlotStatus(PlotStatus status, const std::string& message, const std::string& path) {
    switch (status) {
        case PlotStatus::Written: return;
        case PlotStatus::BadInput: throw InputError(message);
        case PlotStatus::OutOfMemory: throw std::bad_alloc();
        // Leaves the switch for the throw below, which supplies a text naming `path` when the
        // message is empty.
        case PlotStatus::CannotWrite: break;
    }
    throw OutputError(message.empty() ? path + ": cannot write the plot" : message);
}

void PreparePlotting() { LoadPlotModule(); }

// Called only for the exception; the format itself is dropped.
void CheckPlotName(const std::string& path) { PlotFormatOf(path); }

void CheckSeriesPlotName(const std::string& path) { PlotFormatOf(path); }

void WriteFitPlot(const std::string& path, const RecordView& data) {
    PlotFormatOf(path);  // a bad name is bad input, module or not
    std::string message;
    ThrowPlotStatus(LoadPlotModule().fitPlot(path, data, message), message, path);
}

void WriteSeriesPlot(const std::string& path, const series::SeriesResult& result) {
    PlotFormatOf(path);
    std::string message;
    ThrowPlotStatus(LoadPlotModule().seriesPlot(path, result, message), message, path);
}

}  // namespace coilfit::cli
