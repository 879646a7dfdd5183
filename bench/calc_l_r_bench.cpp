// The typical call: 4000 samples at 200 MHz, 1000 V, 10 nF, discharge at 500.
// BM_CalcLR times the exported function; the counters come from one run of
// the instrumented core on the same record.
#include <benchmark/benchmark.h>

#include <vector>

#include "coilfit.h"
#include "exports/calc_l_r.h"
#include "model/evaluation_counters.h"
#include "support/synthetic_record.h"

namespace {

std::vector<double> TypicalRecord() {
    coilfit::testing::RecordSetup setup;  // 100 uH, 0.5 ohm, 10 nF, 200 MHz, 4000 samples, discharge at 500
    setup.V0 = coilfit::testing::ChargeSharedVoltage(1000.0, setup.sourceCapacitance, 100e-12);
    setup.noiseRms = 0.5;
    return coilfit::testing::MakeRecord(setup);
}

struct Result {
    double V0, L, R, Cx, error;
    int iterations;
    std::vector<double> waveform;
};

void BM_CalcLR(benchmark::State& state) {
    const std::vector<double> record = TypicalRecord();
    Result r{0, 0, 0, 0, 0, 0, std::vector<double>(record.size())};
    for (auto _ : state) {
        CALC_L_R(500, 0, 0, 0, 5, 0, 0, 0, 0, 1000.0, 1.0, 1.0, 10, record.data(), static_cast<int>(record.size()),
                 &r.V0, &r.L, &r.R, &r.Cx, &r.error, &r.iterations, r.waveform.data());
        benchmark::DoNotOptimize(r.waveform.data());
        benchmark::ClobberMemory();
    }

    coilfit::EvaluationCounters& counters = coilfit::ThreadEvaluationCounters();
    counters = {};
    coilfit::CalcLR(coilfit::DefaultBufferAllocator(), 500, 0, 0, 0, 5, 0, 0, 0, 0, 1000.0, 1.0, 1.0, 10,
                    record.data(), static_cast<int>(record.size()), &r.V0, &r.L, &r.R, &r.Cx, &r.error,
                    &r.iterations, r.waveform.data());
    state.counters["fitErrorCalls"] = static_cast<double>(counters.fitErrorCalls);
    state.counters["modelSampleSteps"] = static_cast<double>(counters.modelSampleSteps);
    state.counters["iterations"] = r.iterations;
    state.SetLabel("L=" + std::to_string(r.L * 1e6) + "uH R=" + std::to_string(r.R) + "ohm");
}
BENCHMARK(BM_CalcLR)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
