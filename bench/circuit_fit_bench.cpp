// The circuit fit on records of the complete circuit: BM_FitCircuit per kind
// of record (the goal is 5 ms median, 20 ms worst, per record on one core),
// BM_SampleCircuit the model's pass over a record with and without its
// derivatives, which the solver's iterations repeat.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "circuit/circuit_fit.h"
#include "circuit/circuit_model.h"
#include "toolkit/gaussian_noise.h"

namespace {

using namespace coilfit::circuit;

struct BenchRecord {
    const char* name;
    double L, R, Cx, tau;   // H, ohm, F, s
    double Cs, rate;        // F, samples per second
    int count, discharge;
    double noise;           // fraction of the charging voltage
    int bits;               // digitiser over +-1.1 times the charge, 0 for none
};

constexpr double ChargeVoltage = 1000.0;

// 50 MHz front end, 0.1 % noise, 12 bit; 20 MHz, 1 %, 8 bit; a long clean record.
constexpr BenchRecord Records[] = {
    {"realistic", 100e-6, 0.5, 100e-12, 3.18e-9, 10e-9, 200e6, 4000, 500, 1e-3, 12},
    {"noisy", 1e-3, 2.0, 150e-12, 7.96e-9, 30e-9, 50e6, 8000, 400, 1e-2, 8},
    {"clean", 22e-6, 0.1, 50e-12, 0.8e-9, 30e-9, 200e6, 8191, 300, 0.0, 0},
};

std::vector<double> Samples(const BenchRecord& r, CircuitSetting& setting) {
    setting.sampleInterval = 1.0 / r.rate;
    setting.chargeVoltage = ChargeVoltage;
    setting.sourceCapacitance = r.Cs;
    setting.sourceResistance = coilfit::SourceResistance;
    setting.switchIndex = r.discharge;
    CircuitParameters p;
    p.L = r.L;
    p.R = r.R;
    p.Cx = r.Cx;
    p.tau = r.tau;
    p.delay = 0.37;
    std::vector<double> y(static_cast<std::size_t>(r.count));
    SampleCircuit(setting, p, 0, r.count - 1, y.data(), nullptr);
    coilfit::toolkit::GaussianNoise noise(7);
    const double step = r.bits > 0 ? 2.2 * ChargeVoltage / std::ldexp(1.0, r.bits) : 0.0;
    for (double& v : y) {
        v += r.noise * ChargeVoltage * noise.Next();
        if (step > 0.0) v = std::nearbyint(v / step) * step;
    }
    return y;
}

void BM_FitCircuit(benchmark::State& state) {
    const BenchRecord& r = Records[state.range(0)];
    CircuitSetting setting;
    const std::vector<double> y = Samples(r, setting);
    CircuitProblem problem;
    problem.samples = y;
    problem.sampleRate = r.rate;
    problem.chargeVoltage = ChargeVoltage;
    problem.sourceCapacitance = r.Cs;
    problem.sourceResistance = coilfit::SourceResistance;
    problem.dischargeIndex = r.discharge;
    CircuitResult result;
    for (auto _ : state) {
        result = FitCircuit(problem);
        benchmark::DoNotOptimize(result.waveform.data());
    }
    state.counters["iterations"] = result.iterations;
    state.counters["prefitIterations"] = result.prefitIterations;
    state.SetLabel(std::string(r.name) + " " + CircuitStatusCode(result.status) + " L " +
                   std::to_string(result.L * 1e6) + " uH, R " + std::to_string(result.R) + " ohm");
}
BENCHMARK(BM_FitCircuit)->DenseRange(0, static_cast<int>(std::size(Records)) - 1)->Unit(benchmark::kMillisecond);

void BM_SampleCircuit(benchmark::State& state) {
    const BenchRecord& r = Records[0];
    CircuitSetting setting;
    Samples(r, setting);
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
