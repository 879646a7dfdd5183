// The typical call: 4000 samples at 200 MHz, 1000 V, 10 nF, discharge at 500.
// BM_CalcLR times the exported function and sets it against the floor of
// the analysis: its passes over the model window depend on each other, and
// each pass takes at least its steps times the latency of one step of the
// recurrence. Counters:
//   evaluations   fit-error evaluations of one call
//   modelSteps    recurrence steps of all candidates of one call
//   passes        dependent passes of the fit error (a batch of lanes is one)
//   serialPasses  the passes of the search scoring only what each step asks
//                 for (three points a pass, two line-search trials a pass):
//                 the algorithm as written, without points scored ahead
//   windowSteps   recurrence steps of one pass (model start to window end)
//   stepNs        one dependent step, timed in this run on one long pass
//   floorMs       serialPasses x windowSteps x stepNs: the floor of the
//                 algorithm as written, which only fewer passes go below
//   toFloor       time per call / floorMs
//   faultsPerCall page faults of the process per timed call
// The counts come from one call of a separately built, instrumented core on
// the same record; the timed calls run the library a host loads.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "coilfit.h"
#include "common/constants.h"
#include "exports/calc_l_r.h"
#include "model/discharge_model.h"
#include "model/evaluation_counters.h"
#include "model/fit_error.h"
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

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Seconds per step of one candidate's recurrence: the fastest of many
// single-lane passes over a long window, where every step waits for the last.
double DependentStepSeconds() {
    constexpr int Steps = coilfit::MaxSamples;
    constexpr int Passes = 200;
    std::vector<double> measured(Steps), weights(Steps, 1.0);
    coilfit::SimulateDischarge(measured.data(), Steps, 0, 10e-9, coilfit::SourceResistance, 990.0, 100e-6, 0.5, 200e6);
    double fastest = 1e300;
    for (int pass = 0; pass < Passes; ++pass) {
        double result = 0.0;
        const auto start = std::chrono::steady_clock::now();
        coilfit::FitErrorDense(result, measured.data(), weights.data(), 0, Steps - 1, 0, 1.0, 10e-9, coilfit::SourceResistance, 989.0,
                               101e-6, 0.51, 200e6);
        benchmark::DoNotOptimize(result);
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        fastest = std::min(fastest, elapsed.count());
    }
    return fastest / Steps;
}

void BM_CalcLR(benchmark::State& state) {
    const std::vector<double> record = TypicalRecord();
    const int count = static_cast<int>(record.size());
    Result r{0, 0, 0, 0, 0, 0, std::vector<double>(record.size())};

    // The work of one call, as the library does it and as the search does it
    // without scoring ahead.
    coilfit::EvaluationCounters& counters = coilfit::ThreadEvaluationCounters();
    const auto countedCall = [&](int passLanes) {
        counters = {};
        counters.passLanes = passLanes;
        coilfit::CalcLR(coilfit::DefaultBufferAllocator(), 500, 0, 0, 0, 5, 0, 0, 0, 0, 1000.0, 1.0, 1.0, 10,
                        record.data(), count, &r.V0, &r.L, &r.R, &r.Cx, &r.error, &r.iterations, r.waveform.data());
        const coilfit::EvaluationCounters work = counters;
        counters = {};
        return work;
    };
    constexpr int SerialPassLanes = 3;
    const coilfit::EvaluationCounters serial = countedCall(SerialPassLanes);
    const coilfit::EvaluationCounters work = countedCall(0);
    const double stepSeconds = DependentStepSeconds();
    const double floorSeconds = static_cast<double>(serial.passSteps) * stepSeconds;

    const long faultsBefore = MinorFaults();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        CALC_L_R(500, 0, 0, 0, 5, 0, 0, 0, 0, 1000.0, 1.0, 1.0, 10, record.data(), count, &r.V0, &r.L, &r.R, &r.Cx,
                 &r.error, &r.iterations, r.waveform.data());
        benchmark::DoNotOptimize(r.waveform.data());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double calls = static_cast<double>(state.iterations());
    const double faults = static_cast<double>(MinorFaults() - faultsBefore);

    state.counters["evaluations"] = static_cast<double>(work.fitErrorCalls);
    state.counters["modelSteps"] = static_cast<double>(work.modelSampleSteps);
    state.counters["passes"] = static_cast<double>(work.dependentPasses);
    state.counters["serialPasses"] = static_cast<double>(serial.dependentPasses);
    state.counters["windowSteps"] =
        work.dependentPasses > 0 ? static_cast<double>(work.passSteps) / static_cast<double>(work.dependentPasses) : 0.0;
    state.counters["stepNs"] = stepSeconds * 1e9;
    state.counters["floorMs"] = floorSeconds * 1e3;
    state.counters["toFloor"] = floorSeconds > 0.0 ? elapsed.count() / calls / floorSeconds : 0.0;
    state.counters["faultsPerCall"] = faults / calls;
    state.counters["iterations"] = r.iterations;
}
BENCHMARK(BM_CalcLR)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
