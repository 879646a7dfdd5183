// The set-up in the circuit fit: BM_FitWithSetup fits a record with the
// standard set-up (arg 1 = 0), with the record's own set-up without sigmas
// (1) and with the sigmas carried into L, R and Cx (2), which costs one more
// Jacobian; BM_CalibrateSetup calibrates the
// set-up from the same record with its coil known (the goal is 20 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "circuit/circuit_model.h"
#include "circuit/setup_calibration.h"
#include "toolkit/gaussian_noise.h"

namespace {

using namespace coilfit::circuit;

struct BenchRecord {
    const char* name;
    double L, R, Cx, tau;  // H, ohm, F, s
    double Cs, rate;       // F, samples per second
    int count, discharge;
    double noise;  // fraction of the charging voltage
};

constexpr double ChargeVoltage = 1000.0;
// 0.3 ohm of switch, a probe 0.3 % high.
constexpr double SetupResistance = 12.3;
constexpr double SetupGain = 1.003;

constexpr BenchRecord Records[] = {
    {"realistic", 100e-6, 0.5, 100e-12, 3.18e-9, 10e-9, 200e6, 4000, 500, 1e-3},
    {"noisy", 1e-3, 2.0, 150e-12, 7.96e-9, 30e-9, 50e6, 8000, 400, 1e-2},
    {"clean", 22e-6, 0.1, 50e-12, 0.8e-9, 30e-9, 200e6, 8191, 300, 0.0},
};

std::vector<double> Samples(const BenchRecord& r) {
    CircuitSetting setting;
    setting.sampleInterval = 1.0 / r.rate;
    setting.chargeVoltage = ChargeVoltage;
    setting.sourceCapacitance = r.Cs;
    setting.sourceResistance = SetupResistance;
    setting.switchIndex = r.discharge;
    CircuitParameters p;
    p.L = r.L;
    p.R = r.R;
    p.Cx = r.Cx;
    p.tau = r.tau;
    p.delay = 0.37;
    p.gain = SetupGain;
    std::vector<double> y(static_cast<std::size_t>(r.count));
    SampleCircuit(setting, p, 0, r.count - 1, y.data(), nullptr);
    coilfit::toolkit::GaussianNoise noise(7);
    for (double& v : y) v += r.noise * ChargeVoltage * noise.Next();
    return y;
}

CircuitProblem ProblemOf(const BenchRecord& r, const std::vector<double>& y) {
    CircuitProblem problem;
    problem.samples = y;
    problem.sampleRate = r.rate;
    problem.chargeVoltage = ChargeVoltage;
    problem.sourceCapacitance = r.Cs;
    problem.dischargeIndex = r.discharge;
    return problem;
}

void BM_FitWithSetup(benchmark::State& state) {
    const BenchRecord& r = Records[state.range(0)];
    const std::vector<double> y = Samples(r);
    CircuitProblem problem = ProblemOf(r, y);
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
    const std::vector<double> y = Samples(r);
    const CircuitProblem problem = ProblemOf(r, y);
    CircuitResult result;
    for (auto _ : state) {
        result = CalibrateSetup(problem, {r.L, 1e-4 * r.L, r.R, 1e-3});
        benchmark::DoNotOptimize(result.waveform.data());
    }
    state.SetLabel(std::string(r.name) + " " + CircuitStatusCode(result.status) + " R0 " +
                   std::to_string(result.setup.sourceResistance) + " gain " + std::to_string(result.setup.gain));
}
BENCHMARK(BM_CalibrateSetup)->DenseRange(0, static_cast<int>(std::size(Records)) - 1)->Unit(benchmark::kMillisecond);

}  // namespace
