// The batch's throughput in records per second, on one worker and on every
// core this process may use: 60 varied records read, analysed (the exported
// analysis and the circuit fit) and turned into rows, as `coilfit batch` does.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/varied_records.h"
#include "toolkit/batch.h"
#include "toolkit/job_count.h"

namespace {

using namespace coilfit;

constexpr int Records = 60;

void Batch(benchmark::State& state) {
    const std::filesystem::path directory = std::filesystem::temp_directory_path() / "coilfit-batch-bench";
    const std::vector<std::string> paths = bench::WriteVariedRecords(directory, Records);
    toolkit::BatchOptions options;
    options.conditions.rateCode = 5;
    options.conditions.voltageFactor1 = 1000.0;
    options.conditions.voltageFactor2 = 1.0;
    options.conditions.voltageFactor3 = 1.0;
    options.conditions.capacitanceCode = 10;
    options.conditions.dischargeIndex = 500;
    options.jobs = static_cast<int>(state.range(0));
    options.keepAnalyses = false;  // as for a CSV table
    for (auto _ : state) benchmark::DoNotOptimize(toolkit::RunBatch(paths, options, nullptr));
    state.SetItemsProcessed(state.iterations() * Records);
    state.counters["jobs"] = static_cast<double>(options.jobs);
    std::filesystem::remove_all(directory);
}

BENCHMARK(Batch)->Arg(1)->Arg(toolkit::DefaultJobCount())->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
