// A series of 8 pulses against one analysis of one of its pulses (the goal:
// at most 8 times) and against each of its pulses analysed alone; on one
// thread and on one thread per core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "series/series_analysis.h"
#include "toolkit/analysis.h"
#include "toolkit/record_file.h"

namespace {

using namespace coilfit;

// Reads each file in the series directory as one pulse. The benchmarks call this before their
// timed loops, so disk access and parsing stay out of the measured times. A missing directory
// makes the iterator throw.
std::vector<toolkit::RecordFile> Records(const std::string& series) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(COILFIT_SERIES_RECORDS) + "/" + series)) {
        paths.push_back(entry.path().string());
    }
    // Directory iteration has no specified order; sorting by path keeps both the pulse order and
    // the pulse picked by index the same from run to run.
    std::sort(paths.begin(), paths.end());
    std::vector<toolkit::RecordFile> records;
    for (const std::string& path : paths) records.push_back(toolkit::ReadRecordFile(path, ""));
    return records;
}

void OneAnalysis(benchmark::State& state, const char* series) {
    const std::vector<toolkit::RecordFile> records = Records(series);
    // One workspace serves all iterations, so its allocation is not timed.
    auto workspace = std::make_unique<AnalysisWorkspace>();
    for (auto _ : state) {
        // Index 4 is the fifth pulse in path order, so the directory must hold at least five
        // files. Preparing the call is timed here, as in the other two benchmarks.
        benchmark::DoNotOptimize(toolkit::AnalyseRecord(*workspace, toolkit::PrepareCall(records[4], {})));
    }
}

// Every pulse of the series analysed alone, one after the other.
void EachAnalysis(benchmark::State& state, const char* series) {
    const std::vector<toolkit::RecordFile> records = Records(series);
    auto workspace = std::make_unique<AnalysisWorkspace>();
    for (auto _ : state) {
        for (const toolkit::RecordFile& r : records) {
            benchmark::DoNotOptimize(toolkit::AnalyseRecord(*workspace, toolkit::PrepareCall(r, {})));
        }
    }
}

void Series(benchmark::State& state, const char* series) {
    const std::vector<toolkit::RecordFile> records = Records(series);
    series::SeriesOptions options;
    options.jobs = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // Rebuilt in each iteration because the analysis below consumes it by move; the timing
        // therefore includes preparing every call.
        series::SeriesProblem problem;
        for (const toolkit::RecordFile& r : records) problem.pulses.push_back({r.path, toolkit::PrepareCall(r, {})});
        benchmark::DoNotOptimize(series::AnalyseSeries(std::move(problem), options));
    }
}

BENCHMARK_CAPTURE(OneAnalysis, healthy_ramp, "healthy-ramp-000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EachAnalysis, healthy_ramp, "healthy-ramp-000")->Unit(benchmark::kMillisecond);
// Argument 1 runs a single job, 0 one per core. Wall time is used because the main thread's CPU
// time would miss work done on other threads.
BENCHMARK_CAPTURE(Series, healthy_ramp, "healthy-ramp-000")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OneAnalysis, partial_discharge, "partial-discharge-000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EachAnalysis, partial_discharge, "partial-discharge-000")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Series, partial_discharge, "partial-discharge-000")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
