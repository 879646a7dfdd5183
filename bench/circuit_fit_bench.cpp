// The circuit fit on records of the complete circuit: BM_FitCircuit per kind
// of record, set against the arithmetic floor of the fit, and
// BM_SampleCircuit the model's pass over a record with and without its
// derivatives, which the solver's iterations repeat. Counters:
//   iterations, prefitIterations   of the solver
//   valuePasses, jacobianPasses    the fit's passes over the record, in
//                                  samples over the record's length
//   multiplyAdds                   of every sample loop of one fit (the
//                                  model's recursion, the normal equations,
//                                  the linear parameters' sums)
//   peakGmadds                     multiply-adds per ns this core does at
//                                  best, timed in this run (AVX2 FMA where it
//                                  has it, else SSE2)
//   floorMs                        multiplyAdds / peak: the fit's own passes
//                                  at the core's peak
//   toFloor                        CPU time per fit / floorMs
// The fit is the instrumented build (a few additions per pass more), so that
// the counts and the time are of the same code. Both the peak and the fits
// are timed in the thread's CPU time, which a busy machine's other
// processes do not stretch as they stretch the wall clock.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "circuit/circuit_model.h"
#include "circuit/circuit_model_counters.h"
#include "conditioning/run_analysis.h"
#include "toolkit/simulate.h"

namespace {

using namespace coilfit::circuit;

struct BenchRecord {
    const char* name;
    double L, R, Cx, tau;   // H, ohm, F, s (0: no front end)
    int capacitanceCode;    // 10: 10 nF, else 30 nF
    int rateCode;           // 3: 50 MHz, 5: 200 MHz
    int count, discharge;
    double noise;           // fraction of the charging voltage
    int bits;               // digitiser over +-1.1 times the charge, 0 for none
};

constexpr double ChargeVoltage = 1000.0;

// 50 MHz front end, 0.1 % noise, 12 bit; 20 MHz, 1 %, 8 bit; a long clean
// record; a record without a front end, whose fit ends on the front end's floor.
constexpr BenchRecord Records[] = {
    {"realistic", 100e-6, 0.5, 100e-12, 3.18e-9, 10, 5, 4000, 500, 1e-3, 12},
    {"noisy", 1e-3, 2.0, 150e-12, 7.96e-9, 30, 3, 8000, 400, 1e-2, 8},
    {"clean", 22e-6, 0.1, 50e-12, 0.8e-9, 30, 5, 8191, 300, 0.0, 0},
    {"no front end", 100e-6, 0.5, 100e-12, 0.0, 10, 5, 4000, 500, 1e-3, 12},
};

// The record as `coilfit simulate` makes it: the complete circuit, the switch
// 0.37 samples after the discharge index, noise and the digitiser's steps.
coilfit::toolkit::SimulationSetup SetupOf(const BenchRecord& r) {
    coilfit::toolkit::SimulationSetup setup;
    setup.model = coilfit::toolkit::SimulationModel::Circuit;
    setup.L = r.L;
    setup.R = r.R;
    setup.load = r.Cx;
    setup.frontEnd = r.tau;
    setup.chargeVoltage = ChargeVoltage;
    setup.capacitanceCode = r.capacitanceCode;
    setup.rateCode = r.rateCode;
    setup.count = r.count;
    setup.dischargeIndex = r.discharge;
    setup.noiseRms = r.noise * ChargeVoltage;
    setup.seed = 7;
    setup.quantum = r.bits > 0 ? 2.2 * ChargeVoltage / std::ldexp(1.0, r.bits) : 0.0;
    setup.switchDelay = 0.37;
    return setup;
}

CircuitProblem ProblemOf(const BenchRecord& r, const std::vector<double>& y) {
    CircuitProblem problem;
    problem.samples = y;
    problem.sampleRate = coilfit::SampleRateFromCode(r.rateCode);
    problem.chargeVoltage = ChargeVoltage;
    problem.sourceCapacitance = coilfit::SourceCapacitanceFromCode(r.capacitanceCode);
    problem.sourceResistance = coilfit::SourceResistance;
    problem.dischargeIndex = r.discharge;
    return problem;
}

double ThreadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Multiply-adds per second at the core's peak: independent accumulators,
// enough to cover the latency of each unit, for a while.
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
constexpr int PeakAccumulators = 12;
constexpr long PeakRounds = 4'000'000;

__attribute__((target("avx2,fma"))) double FusedPeakSeconds(double seed) {
    Lanes acc[PeakAccumulators];
    for (int i = 0; i < PeakAccumulators; ++i) acc[i] = Lanes{} + (seed + i);
    const Lanes a = Lanes{} + 0.999999, b = Lanes{} + 1e-7;
    const double start = ThreadSeconds();
    for (long k = 0; k < PeakRounds; ++k) {
        for (int i = 0; i < PeakAccumulators; ++i) acc[i] = __builtin_ia32_vfmaddpd256(acc[i], a, b);
    }
    const double elapsed = ThreadSeconds() - start;
    double sum = 0.0;
    for (int i = 0; i < PeakAccumulators; ++i) sum += acc[i][0];
    benchmark::DoNotOptimize(sum);
    return elapsed;
}

double PortablePeakSeconds(double seed) {
    double acc[PeakAccumulators][2];
    for (int i = 0; i < PeakAccumulators; ++i) acc[i][0] = acc[i][1] = seed + i;
    const double start = ThreadSeconds();
    for (long k = 0; k < PeakRounds; ++k) {
        for (int i = 0; i < PeakAccumulators; ++i) {
            acc[i][0] = acc[i][0] * 0.999999 + 1e-7;
            acc[i][1] = acc[i][1] * 0.999999 + 1e-7;
        }
    }
    const double elapsed = ThreadSeconds() - start;
    double sum = 0.0;
    for (int i = 0; i < PeakAccumulators; ++i) sum += acc[i][0] + acc[i][1];
    benchmark::DoNotOptimize(sum);
    return elapsed;
}

// The best of a few runs, in multiply-adds per second.
double PeakMultiplyAddsPerSecond() {
    const bool fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const double lanes = fused ? 4.0 : 2.0;
    double best = 1e300;
    for (int run = 0; run < 5; ++run) best = std::min(best, fused ? FusedPeakSeconds(run) : PortablePeakSeconds(run));
    return lanes * PeakAccumulators * static_cast<double>(PeakRounds) / best;
}

void BM_FitCircuit(benchmark::State& state) {
    static const double peak = PeakMultiplyAddsPerSecond();
    const BenchRecord& r = Records[state.range(0)];
    const std::vector<double> y = coilfit::toolkit::SimulateRecord(SetupOf(r));
    const CircuitProblem problem = ProblemOf(r, y);

    CircuitWorkCounters& counters = ThreadCircuitWorkCounters();
    counters = {};
    CircuitResult result = FitCircuit(problem);
    const CircuitWorkCounters work = counters;
    const double multiplyAdds = static_cast<double>(work.valueMultiplyAdds + work.jacobianMultiplyAdds);
    const double floorSeconds = multiplyAdds / peak;

    const double start = ThreadSeconds();
    for (auto _ : state) {
        result = FitCircuit(problem);
        benchmark::DoNotOptimize(result.waveform.data());
    }
    const double elapsed = ThreadSeconds() - start;
    const double fits = static_cast<double>(state.iterations());

    state.counters["iterations"] = result.iterations;
    state.counters["prefitIterations"] = result.prefitIterations;
    state.counters["valuePasses"] = static_cast<double>(work.valueSamples) / r.count;
    state.counters["jacobianPasses"] = static_cast<double>(work.jacobianSamples) / r.count;
    state.counters["multiplyAdds"] = multiplyAdds;
    state.counters["peakGmadds"] = peak * 1e-9;
    state.counters["floorMs"] = floorSeconds * 1e3;
    state.counters["toFloor"] = floorSeconds > 0.0 ? elapsed / fits / floorSeconds : 0.0;
    state.SetLabel(std::string(r.name) + " " + CircuitStatusCode(result.status) + " L " +
                   std::to_string(result.L * 1e6) + " uH, R " + std::to_string(result.R) + " ohm");
}
BENCHMARK(BM_FitCircuit)->DenseRange(0, static_cast<int>(std::size(Records)) - 1)->Unit(benchmark::kMillisecond);

void BM_SampleCircuit(benchmark::State& state) {
    const BenchRecord& r = Records[0];
    CircuitSetting setting;
    setting.sampleInterval = 1.0 / coilfit::SampleRateFromCode(r.rateCode);
    setting.chargeVoltage = ChargeVoltage;
    setting.sourceCapacitance = coilfit::SourceCapacitanceFromCode(r.capacitanceCode);
    setting.sourceResistance = coilfit::SourceResistance;
    setting.switchIndex = r.discharge;
    CircuitParameters p;
    p.L = r.L;
    p.R = r.R;
    p.Cx = r.Cx;
    p.tau = r.tau;
    std::vector<double> y(static_cast<std::size_t>(r.count));
    std::vector<double> d(y.size() * ShapeParameterCount);
    const bool derivatives = state.range(0) != 0;
    for (auto _ : state) {
        SampleCircuit(setting, p, 0, r.count - 1, y.data(), derivatives ? d.data() : nullptr);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetLabel(derivatives ? "with derivatives" : "values only");
}
BENCHMARK(BM_SampleCircuit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
