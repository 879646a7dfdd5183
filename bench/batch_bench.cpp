// The batch's throughput in records per second, on one worker and on every
// core this process may use: 60 varied records read, analysed (the exported
// analysis and the circuit fit) and turned into rows, as `coilfit batch` does.
// Beside it, what reading one record of 8192 samples costs, as text and as
// JSON: the share of each record outside the analyses.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/varied_records.h"
#include "toolkit/batch.h"
#include "toolkit/job_count.h"
#include "toolkit/record_file.h"
#include "toolkit/simulate.h"

namespace {

using namespace coilfit;

constexpr int Records = 60;

void Batch(benchmark::State& state) {
    toolkit::KeepFreedMemoryForWorkers();  // as the tool's batch does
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

// Argument 0: a text record, 1: a JSON record.
void ReadRecord(benchmark::State& state) {
    const bool json = state.range(0) == 1;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / (json ? "coilfit-read-bench.json" : "coilfit-read-bench.txt");
    toolkit::SimulationSetup setup;
    setup.count = 8192;
    setup.noiseRms = 0.5;
    {
        std::ofstream out(path);
        const std::vector<double> samples = toolkit::SimulateRecord(setup);
        if (json) {
            toolkit::WriteJsonRecord(out, setup, samples);
        } else {
            toolkit::WriteTextRecord(out, setup, samples);
        }
    }
    for (auto _ : state) benchmark::DoNotOptimize(toolkit::ReadRecordFile(path.string(), ""));
    state.SetItemsProcessed(state.iterations() * setup.count);
    std::filesystem::remove(path);
}

BENCHMARK(ReadRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
