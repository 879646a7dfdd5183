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

#include <chrono>
#include <vector>

#include "bench/exported_floor.h"
#include "coilfit.h"

namespace {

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

void BM_CalcLR(benchmark::State& state) {
    const std::vector<double> record = coilfit::bench::TypicalRecord();
    const int count = static_cast<int>(record.size());
    Result r{0, 0, 0, 0, 0, 0, std::vector<double>(record.size())};

    // The work of one call, as the library does it and as the search does it
    // without scoring ahead.
    using namespace coilfit::bench;
    const coilfit::EvaluationCounters serial = CountedCall(record, SerialPassLanes);
    const coilfit::EvaluationCounters work = CountedCall(record, 0);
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
