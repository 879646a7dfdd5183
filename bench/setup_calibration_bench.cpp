// The set-up in the circuit fit: BM_FitWithSetup fits a record with the
// standard set-up (arg 1 = 0), with the record's own set-up without sigmas
// (1) and with the sigmas carried into L, R and Cx (2), which costs one more
// Jacobian; BM_CalibrateSetup calibrates the set-up from the same record with
// its coil known (the goal is 20 ms), and BM_CalibrateBothCapacitors from
// its records on 10 nF and 30 nF together, with the coil's sigma (arg 1) and
// without (0), where each record is fitted once. The records come from the
// tool's own simulator.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "circuit/setup_calibration.h"
#include "common/constants.h"
#include "conditioning/run_analysis.h"
#include "toolkit/simulate.h"

namespace {

using namespace coilfit::circuit;
using coilfit::toolkit::SimulationSetup;

// 0.3 ohm of switch, a probe 0.3 % high.
constexpr double SetupResistance = 12.3;
constexpr double SetupGain = 1.003;

struct BenchRecord {
    const char* name;
    SimulationSetup simulation;
};

SimulationSetup Simulation(double L, double R, double load, double frontEnd, int capacitanceCode, int rateCode,
                           int count, int discharge, double noiseRms) {
    SimulationSetup s;
    s.L = L;
    s.R = R;
    s.load = load;
    s.frontEnd = frontEnd;
    s.capacitanceCode = capacitanceCode;
    s.rateCode = rateCode;
    s.count = count;
    s.dischargeIndex = discharge;
    s.noiseRms = noiseRms;
    s.seed = 7;
    s.switchDelay = 0.37;
    s.sourceResistance = SetupResistance;
    s.gain = SetupGain;
    return s;
}

// On a 1000 V charge: 200 MHz and 50 MHz (rate codes 5, 3), 10 nF and 30 nF.
const BenchRecord Records[] = {
    {"realistic", Simulation(100e-6, 0.5, 100e-12, 3.18e-9, 10, 5, 4000, 500, 1.0)},
    {"noisy", Simulation(1e-3, 2.0, 150e-12, 7.96e-9, 30, 3, 8000, 400, 10.0)},
    {"clean", Simulation(22e-6, 0.1, 50e-12, 0.8e-9, 30, 5, 8191, 300, 0.0)},
};

CircuitProblem ProblemOf(const SimulationSetup& s, const std::vector<double>& y) {
    CircuitProblem problem;
    problem.samples = y;
    problem.sampleRate = coilfit::SampleRateFromCode(s.rateCode);
    problem.chargeVoltage = s.chargeVoltage;
    problem.sourceCapacitance = coilfit::SourceCapacitanceFromCode(s.capacitanceCode);
    problem.dischargeIndex = s.dischargeIndex;
    return problem;
}

void BM_FitWithSetup(benchmark::State& state) {
    const BenchRecord& r = Records[state.range(0)];
    const std::vector<double> y = coilfit::toolkit::SimulateRecord(r.simulation);
    CircuitProblem problem = ProblemOf(r.simulation, y);
    if (state.range(1) >= 1) {
        problem.sourceResistance = SetupResistance;
        problem.gain = SetupGain;
    }
    if (state.range(1) == 2) {
        problem.sigmaSourceResistance = 0.003;
        problem.sigmaGain = 1e-4;
    }
    CircuitResult result;
    for (auto _ : state) {
        result = FitCircuit(problem);
        benchmark::DoNotOptimize(result.waveform.data());
    }
    const char* setups[] = {" standard ", " calibrated ", " calibrated with sigmas "};
    state.SetLabel(std::string(r.name) + setups[state.range(1)] + CircuitStatusCode(result.status));
}
BENCHMARK(BM_FitWithSetup)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(Records)) - 1, 1), {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

void BM_CalibrateSetup(benchmark::State& state) {
    const BenchRecord& r = Records[state.range(0)];
    const SimulationSetup& s = r.simulation;
    const std::vector<double> y = coilfit::toolkit::SimulateRecord(s);
    const CircuitProblem problem = ProblemOf(s, y);
    CircuitResult result;
    for (auto _ : state) {
        result = CalibrateSetup(problem, {s.L, 1e-4 * s.L, s.R, 1e-3});
        benchmark::DoNotOptimize(result.waveform.data());
    }
    state.SetLabel(std::string(r.name) + " " + CircuitStatusCode(result.status) + " R0 " +
                   std::to_string(result.setup.sourceResistance) + " gain " + std::to_string(result.setup.gain));
}
BENCHMARK(BM_CalibrateSetup)->DenseRange(0, static_cast<int>(std::size(Records)) - 1)->Unit(benchmark::kMillisecond);

void BM_CalibrateBothCapacitors(benchmark::State& state) {
    const BenchRecord& r = Records[state.range(0)];
    SimulationSetup other = r.simulation;
    other.capacitanceCode = r.simulation.capacitanceCode == 10 ? 30 : 10;
    const std::vector<double> a = coilfit::toolkit::SimulateRecord(r.simulation);
    const std::vector<double> b = coilfit::toolkit::SimulateRecord(other);
    const CircuitProblem problems[] = {ProblemOf(r.simulation, a), ProblemOf(other, b)};
    const double sigma = state.range(1) == 1 ? 1.0 : 0.0;
    const KnownCoil coil{r.simulation.L, sigma * 1e-4 * r.simulation.L, r.simulation.R, sigma * 1e-3};
    CombinedSetup combined;
    for (auto _ : state) {
        combined = CalibrateSetupFrom(problems, coil);
        benchmark::DoNotOptimize(combined.fits.data());
    }
    state.SetLabel(std::string(r.name) + " R0 " + std::to_string(combined.setup.sourceResistance) + " gain " +
                   std::to_string(combined.setup.gain) + " chi-square " + std::to_string(combined.chiSquare));
}
BENCHMARK(BM_CalibrateBothCapacitors)
    ->ArgsProduct({benchmark::CreateDenseRange(0, static_cast<int>(std::size(Records)) - 1, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
