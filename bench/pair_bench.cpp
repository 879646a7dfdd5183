// A pair of records of one coil (10 nF and 30 nF) against the two analyses
// of its records alone (the goal: at most 60 ms a pair), on the ngspice
// pairs of a lumped, a skin-effect and a core-loss coil, with the standard
// set-up and with a calibrated one whose sigma the fits carry.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "series/pair_analysis.h"
#include "toolkit/analysis.h"
#include "toolkit/record_file.h"

namespace {

using namespace coilfit;

std::array<toolkit::RecordFile, 2> Records(const char* pair) {
    const std::string base = std::string(COILFIT_NGSPICE_PAIRS) + "/" + pair;
    return {toolkit::ReadRecordFile(base + "-10n.json", ""), toolkit::ReadRecordFile(base + "-30n.json", "")};
}

void BothAlone(benchmark::State& state, const char* pair) {
    const std::array<toolkit::RecordFile, 2> records = Records(pair);
    auto workspace = std::make_unique<AnalysisWorkspace>();
    for (auto _ : state) {
        for (const toolkit::RecordFile& r : records) {
            benchmark::DoNotOptimize(toolkit::AnalyseRecord(*workspace, toolkit::PrepareCall(r, {})));
        }
    }
}

void PairWith(benchmark::State& state, const char* pair, const series::PairOptions& options) {
    const std::array<toolkit::RecordFile, 2> records = Records(pair);
    for (auto _ : state) {
        benchmark::DoNotOptimize(series::AnalysePair(
            {series::PairInput{records[0].path, toolkit::PrepareCall(records[0], {})},
             series::PairInput{records[1].path, toolkit::PrepareCall(records[1], {})}},
            options));
    }
}

void Pair(benchmark::State& state, const char* pair) { PairWith(state, pair, {}); }

// A calibrated set-up: its sigma carried through the single and the joint fits.
void PairWithSetupSigma(benchmark::State& state, const char* pair) {
    series::PairOptions options;
    options.setup.values = {12.0, 0.01, 1.0, 2e-4};
    PairWith(state, pair, options);
}

}  // namespace

BENCHMARK_CAPTURE(BothAlone, lumped, "lumped-000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Pair, lumped, "lumped-000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Pair, skin, "skin-000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Pair, core_loss, "core-000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(PairWithSetupSigma, skin, "skin-000")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(PairWithSetupSigma, core_loss, "core-000")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
