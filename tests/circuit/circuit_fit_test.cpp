#include "circuit/circuit_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "circuit/circuit_model.h"
#include "support/synthetic_record.h"
#include "toolkit/gaussian_noise.h"

namespace coilfit::circuit {
namespace {

struct CircuitRecord {
    CircuitParameters truth;
    CircuitSetting setting;
    int count = 4000;
    double noiseRms = 0.0;
    std::uint64_t seed = 1;
};

CircuitRecord Typical() {
    CircuitRecord r;
    r.truth.L = 100e-6;
    r.truth.R = 0.5;
    r.truth.Cx = 100e-12;
    r.truth.tau = 3.2e-9;
    r.truth.offset = 0.0;
    r.truth.delay = 0.3;
    r.setting.sampleInterval = 1.0 / 200e6;
    r.setting.chargeVoltage = 1000.0;
    r.setting.sourceCapacitance = 10e-9;
    r.setting.sourceResistance = 12.0;
    r.setting.switchIndex = 500;
    return r;
}

std::vector<double> Samples(const CircuitRecord& r) {
    std::vector<double> y(static_cast<std::size_t>(r.count));
    SampleCircuit(r.setting, r.truth, 0, r.count - 1, y.data(), nullptr);
    toolkit::GaussianNoise noise(r.seed);
    if (r.noiseRms > 0.0) {
        for (double& v : y) v += r.noiseRms * noise.Next();
    }
    return y;
}

CircuitProblem ProblemOf(const CircuitRecord& r, const std::vector<double>& y) {
    CircuitProblem p;
    p.samples = y;
    p.sampleRate = 1.0 / r.setting.sampleInterval;
    p.chargeVoltage = r.setting.chargeVoltage;
    p.sourceCapacitance = r.setting.sourceCapacitance;
    p.sourceResistance = r.setting.sourceResistance;
    p.dischargeIndex = r.setting.switchIndex;
    return p;
}

TEST(CircuitFit, CleanCircuitRecordGivesTheTruth) {
    const CircuitRecord r = Typical();
    const std::vector<double> y = Samples(r);
    const CircuitResult f = FitCircuit(ProblemOf(r, y));
    ASSERT_EQ(f.status, CircuitStatus::Fitted) << f.message;
    EXPECT_NEAR(f.L, r.truth.L, 1e-9 * r.truth.L);
    EXPECT_NEAR(f.R, r.truth.R, 1e-6);
    EXPECT_NEAR(f.Cx, r.truth.Cx, 1e-3 * r.truth.Cx);
    EXPECT_NEAR(f.frontEndTimeConstant, r.truth.tau, 1e-3 * r.truth.tau);
    EXPECT_NEAR(f.switchDelay, r.truth.delay, 1e-4);
    std::printf("L %.9g R %.9g Cx %.6g tau %.6g delay %.6g it %d pre %d q %.3g sL %.3g sR %.3g\n", f.L, f.R, f.Cx,
                f.frontEndTimeConstant, f.switchDelay, f.iterations, f.prefitIterations, f.fitQuality, f.sigmaL,
                f.sigmaR);
}

TEST(CircuitFit, NoisyCircuitRecord) {
    CircuitRecord r = Typical();
    r.noiseRms = 1.0;
    const std::vector<double> y = Samples(r);
    const CircuitResult f = FitCircuit(ProblemOf(r, y));
    ASSERT_EQ(f.status, CircuitStatus::Fitted) << f.message;
    std::printf("L %.9g R %.9g Cx %.6g tau %.6g delay %.6g it %d pre %d q %.3g sL %.3g sR %.3g\n", f.L, f.R, f.Cx,
                f.frontEndTimeConstant, f.switchDelay, f.iterations, f.prefitIterations, f.fitQuality, f.sigmaL,
                f.sigmaR);
    EXPECT_NEAR(f.L, r.truth.L, 4 * f.sigmaL);
    EXPECT_NEAR(f.R, r.truth.R, 4 * f.sigmaR);
}

TEST(CircuitFit, IdealLoopRecord) {
    coilfit::testing::RecordSetup setup;
    setup.V0 = 1000.0;
    const std::vector<double> y = coilfit::testing::MakeRecord(setup);
    CircuitProblem p;
    p.samples = y;
    p.sampleRate = setup.sampleRate;
    p.chargeVoltage = 1000.0;
    p.sourceCapacitance = setup.sourceCapacitance;
    p.sourceResistance = setup.sourceResistance;
    p.dischargeIndex = setup.dischargeIndex;
    const CircuitResult f = FitCircuit(p);
    ASSERT_EQ(f.status, CircuitStatus::Fitted) << f.message;
    std::printf("L %.9g R %.9g Cx %.6g tau %.6g delay %.6g it %d pre %d q %.3g sL %.3g sR %.3g\n", f.L, f.R, f.Cx,
                f.frontEndTimeConstant, f.switchDelay, f.iterations, f.prefitIterations, f.fitQuality, f.sigmaL,
                f.sigmaR);
    EXPECT_NEAR(f.L, setup.L, 1e-6 * setup.L);
    EXPECT_NEAR(f.R, setup.R, 1e-4);
}

}  // namespace
}  // namespace coilfit::circuit
