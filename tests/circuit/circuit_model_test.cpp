#include "circuit/circuit_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/constants.h"
#include "support/synthetic_record.h"

namespace coilfit::circuit {
namespace {

CircuitSetting Setting() {
    CircuitSetting s;
    s.sampleInterval = 1.0 / 200e6;
    s.chargeVoltage = 1000.0;
    s.sourceCapacitance = 10e-9;
    s.sourceResistance = coilfit::SourceResistance;
    s.switchIndex = 100;
    return s;
}

CircuitParameters Typical() {
    CircuitParameters p;
    p.L = 100e-6;
    p.R = 0.5;
    p.Cx = 100e-12;
    p.tau = 3.2e-9;
    p.offset = 0.25;
    p.delay = 0.3;
    return p;
}

// Matrices whose exponential is known in closed form, including a stiff one
// (norm 1e6): its 21 squarings double the rounding error of the slow modes
// each time, to a few parts in 1e10.
TEST(MatrixExponential, KnownExponentials) {
    struct Case {
        const char* name;
        StateMatrix a, expected;
        double relative;
    };
    const double w = 0.7;
    StateMatrix rotation = StateMatrix::Zero(), rotationExp = StateMatrix::Identity();
    rotation(0, 1) = -w;
    rotation(1, 0) = w;
    rotationExp.topLeftCorner<2, 2>() << std::cos(w), -std::sin(w), std::sin(w), std::cos(w);
    StateMatrix nilpotent = StateMatrix::Zero(), nilpotentExp = StateMatrix::Identity();
    nilpotent(0, 1) = 3.0;
    nilpotentExp(0, 1) = 3.0;
    const Eigen::Vector4d d(-1e6, -2.0, 0.5, 0.0);
    const Case cases[] = {
        {"zero", StateMatrix::Zero(), StateMatrix::Identity(), 1e-15},
        {"diagonal, stiff", d.asDiagonal(), d.array().exp().matrix().asDiagonal(), 1e-9},
        {"rotation", rotation, rotationExp, 1e-15},
        {"nilpotent", nilpotent, nilpotentExp, 1e-15},
    };
    for (const Case& c : cases) {
        const StateMatrix e = MatrixExponential(c.a);
        EXPECT_LT((e - c.expected).cwiseAbs().maxCoeff(), c.relative * c.expected.cwiseAbs().maxCoeff())
            << c.name << "\n" << e;
    }
    StateMatrix bad = StateMatrix::Identity();
    bad(2, 3) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(MatrixExponential(bad).array().isNaN().all());
}

// Without load and front end the circuit is the ideal series loop; the
// floors of Cx and tau still delay it by about 1 ps, under 1 mV here.
TEST(SampleCircuit, IdealLoopLimitIsTheClosedForm) {
    CircuitSetting s = Setting();
    CircuitParameters p = Typical();
    p.Cx = 1e-7 * s.sourceCapacitance;
    p.tau = 1e-12;
    p.delay = 0.0;
    p.offset = 0.0;
    testing::RecordSetup closed;
    closed.V0 = s.chargeVoltage;
    std::vector<double> y(2000);
    SampleCircuit(s, p, 0, 1999, y.data(), nullptr);
    for (int k = 0; k < 2000; ++k) {
        // The sample at the switch instant itself still reads the baseline.
        const double expected = k <= s.switchIndex ? 0.0 : testing::ClosedFormCoilVoltage(closed, (k - s.switchIndex) / 200e6);
        ASSERT_NEAR(y[static_cast<std::size_t>(k)], expected, 1e-3) << k;
    }
}

// Right after the switch the load takes its share of the charge: the coil
// sees Vc Cs / (Cs + Cx) within a few R0 Cx, before the loop current grows.
TEST(SampleCircuit, ChargeSharingGivesV0) {
    CircuitSetting s = Setting();
    s.sampleInterval = 2e-9;
    CircuitParameters p = Typical();
    p.L = 10e-3;
    p.tau = 1e-12;
    p.delay = -10.0;  // ten samples, 20 ns = 16 R0 Cx, before sample 100
    p.offset = 0.0;
    double y = 0.0;
    SampleCircuit(s, p, 100, 100, &y, nullptr);
    EXPECT_NEAR(y, testing::ChargeSharedVoltage(1000.0, 10e-9, 100e-12), 0.05);
}

// The offset before the switch instant, and the derivatives of every sample
// against central differences of the model.
TEST(SampleCircuit, DerivativesMatchDifferences) {
    const CircuitSetting s = Setting();
    const CircuitParameters p = Typical();
    const int first = 90, last = 1500, count = last - first + 1;
    std::vector<double> y(count), d(static_cast<std::size_t>(count) * ShapeParameterCount);
    SampleCircuit(s, p, first, last, y.data(), d.data());
    for (int k = first; k <= s.switchIndex; ++k) EXPECT_EQ(y[static_cast<std::size_t>(k - first)], p.offset);

    struct Step {
        ShapeParameter which;
        double CircuitParameters::*field;
        double step;
    };
    const Step steps[] = {{ShapeL, &CircuitParameters::L, 1e-6 * p.L},
                          {ShapeR, &CircuitParameters::R, 1e-5},
                          {ShapeCx, &CircuitParameters::Cx, 1e-4 * p.Cx},
                          {ShapeTau, &CircuitParameters::tau, 1e-4 * p.tau},
                          {ShapeDelay, &CircuitParameters::delay, 1e-5}};
    std::vector<double> up(count), down(count);
    for (const Step& st : steps) {
        CircuitParameters a = p, b = p;
        a.*st.field += st.step;
        b.*st.field -= st.step;
        SampleCircuit(s, a, first, last, up.data(), nullptr);
        SampleCircuit(s, b, first, last, down.data(), nullptr);
        double worst = 0.0, scale = 0.0;
        for (int i = s.switchIndex + 2 - first; i < count; ++i) {
            const double difference = (up[i] - down[i]) / (2.0 * st.step);
            const double analytic = d[static_cast<std::size_t>(i) + static_cast<std::size_t>(count) * st.which];
            worst = std::max(worst, std::abs(difference - analytic));
            scale = std::max(scale, std::abs(analytic));
        }
        EXPECT_LT(worst, 1e-5 * scale) << "parameter " << st.which;
    }
}

}  // namespace
}  // namespace coilfit::circuit
