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
// against central differences of the model, with one front-end pole and with
// two. R0 lives in the setting. Without a second pole dy/dtau2 is a limit,
// checked against a one-sided difference of second order from tau2 = 0.
TEST(SampleCircuit, DerivativesMatchDifferences) {
    struct Step {
        ShapeParameter which;
        double CircuitParameters::*field;  // or, when null, the source resistance
        double relativeStep;
    };
    const Step steps[] = {{ShapeL, &CircuitParameters::L, 1e-6},     {ShapeR, &CircuitParameters::R, 2e-5},
                          {ShapeCx, &CircuitParameters::Cx, 1e-4},   {ShapeTau, &CircuitParameters::tau, 1e-4},
                          {ShapeDelay, &CircuitParameters::delay, 3e-5}, {ShapeSourceResistance, nullptr, 1e-6},
                          {ShapeTau2, &CircuitParameters::tau2, 1e-4}};
    const int first = 90, last = 1500, count = last - first + 1;
    std::vector<double> y(count), d(static_cast<std::size_t>(count) * ShapeParameterCount);
    std::vector<double> up(count), down(count), further(count);
    for (const double tau2 : {0.0, 2.1e-9}) {
        const CircuitSetting s = Setting();
        CircuitParameters p = Typical();
        p.tau2 = tau2;
        SampleCircuit(s, p, first, last, y.data(), d.data());
        for (int k = first; k <= s.switchIndex; ++k) EXPECT_EQ(y[static_cast<std::size_t>(k - first)], p.offset);
        for (const Step& st : steps) {
            CircuitSetting sa = s, sb = s, sc = s;
            CircuitParameters a = p, b = p, c = p;
            const double base = st.field ? p.*st.field : s.sourceResistance;
            const bool oneSided = st.which == ShapeTau2 && tau2 == 0.0;
            const double step = oneSided ? 1e-3 * p.tau : st.relativeStep * base;
            double& upField = st.field ? a.*st.field : sa.sourceResistance;
            double& downField = st.field ? b.*st.field : sb.sourceResistance;
            double& furtherField = st.field ? c.*st.field : sc.sourceResistance;
            upField += step;
            downField -= step;
            furtherField += 2.0 * step;
            SampleCircuit(sa, a, first, last, up.data(), nullptr);
            SampleCircuit(sb, b, first, last, down.data(), nullptr);
            SampleCircuit(sc, c, first, last, further.data(), nullptr);
            double worst = 0.0, scale = 0.0;
            for (int i = s.switchIndex + 2 - first; i < count; ++i) {
                const double difference = oneSided ? (-3.0 * y[i] + 4.0 * up[i] - further[i]) / (2.0 * step)
                                                   : (up[i] - down[i]) / (2.0 * step);
                const double analytic = d[static_cast<std::size_t>(i) + static_cast<std::size_t>(count) * st.which];
                worst = std::max(worst, std::abs(difference - analytic));
                scale = std::max(scale, std::abs(analytic));
            }
            EXPECT_GT(scale, 0.0) << "parameter " << st.which << ", tau2 " << tau2;
            EXPECT_LT(worst, 1e-5 * scale) << "parameter " << st.which << ", tau2 " << tau2;
        }
    }
}

// The two front-end poles are two first-order stages in a row, which
// commute: swapping tau and tau2 gives the same record, values and
// derivatives alike. A second pole of 0.1 ps is the one-pole model lagged by
// tau2 dy/dtau2, the slope the one-pole model gives for it.
TEST(SampleCircuit, SecondPoleIsAFirstOrderStageAfterTheFirst) {
    const CircuitSetting s = Setting();
    const int first = 95, last = 1200, count = last - first + 1;
    CircuitParameters p = Typical(), swapped = Typical(), onePole = Typical(), vanishing = Typical();
    p.tau2 = 7.5e-9;
    swapped.tau = p.tau2;
    swapped.tau2 = p.tau;
    vanishing.tau2 = 1e-13;
    std::vector<double> y(count), ySwapped(count), yOne(count), yVanishing(count);
    std::vector<double> d(static_cast<std::size_t>(count) * ShapeParameterCount), dSwapped(d.size()), dOne(d.size());
    SampleCircuit(s, p, first, last, y.data(), d.data());
    SampleCircuit(s, swapped, first, last, ySwapped.data(), dSwapped.data());
    SampleCircuit(s, onePole, first, last, yOne.data(), dOne.data());
    SampleCircuit(s, vanishing, first, last, yVanishing.data(), nullptr);
    double lag = 0.0;
    for (int i = 0; i < count; ++i) {
        ASSERT_NEAR(y[i], ySwapped[i], 1e-9 * s.chargeVoltage) << i;
        const double lagged = yOne[i] + vanishing.tau2 * dOne[static_cast<std::size_t>(i + count * ShapeTau2)];
        ASSERT_NEAR(yVanishing[i], lagged, 1e-8 * s.chargeVoltage) << i;
        lag = std::max(lag, std::abs(y[i] - yOne[i]));
        for (const ShapeParameter q : {ShapeL, ShapeR, ShapeCx, ShapeSourceResistance, ShapeDelay}) {
            const std::size_t at = static_cast<std::size_t>(i) + static_cast<std::size_t>(count) * q;
            ASSERT_NEAR(d[at], dSwapped[at], 1e-7 * (1.0 + std::abs(d[at]))) << i << " parameter " << q;
        }
        const std::size_t tau = static_cast<std::size_t>(i) + static_cast<std::size_t>(count) * ShapeTau;
        const std::size_t tau2 = static_cast<std::size_t>(i) + static_cast<std::size_t>(count) * ShapeTau2;
        ASSERT_NEAR(d[tau], dSwapped[tau2], 1e-7 * (1.0 + std::abs(d[tau]))) << i;
    }
    // The second pole is no rounding error: it delays the record visibly.
    EXPECT_GT(lag, 1.0);
    // Values alone take the same path as with derivatives.
    std::vector<double> values(count);
    SampleCircuit(s, p, first, last, values.data(), nullptr);
    for (int i = 0; i < count; ++i) ASSERT_NEAR(values[i], y[i], 1e-9 * s.chargeVoltage) << i;
    // A negative pole is no circuit.
    p.tau2 = -1e-9;
    SampleCircuit(s, p, first, last, values.data(), nullptr);
    EXPECT_TRUE(std::isnan(values[0]) && std::isnan(values[count - 1]));
}

// The record in blocks is the record in one piece, bit for bit, wherever
// the span starts and ends against the switch and the blocks.
TEST(SampleCircuit, BlocksAreTheWholeRecord) {
    struct Case {
        const char* name;
        int first, last;
    };
    const Case cases[] = {{"switch inside the first block", 90, 1500},
                          {"pre-trigger over blocks", 0, 1000},
                          {"one block, ending before its end", 99, 130},
                          {"all before the switch", 0, 99},
                          {"from the first sample after the switch", 101, 101 + 2 * SampleBlockRows}};
    const CircuitSetting s = Setting();
    for (const double tau2 : {0.0, 1.3e-9}) {
        CircuitParameters p = Typical();
        p.tau2 = tau2;
        for (const Case& c : cases) {
            const int count = c.last - c.first + 1;
            std::vector<double> y(count), d(static_cast<std::size_t>(count) * ShapeParameterCount);
            SampleCircuit(s, p, c.first, c.last, y.data(), d.data());
            int next = c.first;
            SampleCircuitInBlocks(s, p, c.first, c.last, [&](int k, int rows, const double* by, const double* bd) {
                ASSERT_EQ(k, next) << c.name;
                ASSERT_LE(rows, SampleBlockRows) << c.name;
                for (int i = 0; i < rows; ++i) {
                    const int row = k - c.first + i;
                    ASSERT_EQ(by[i], y[row]) << c.name << " " << row;
                    for (int q = 0; q < ShapeParameterCount; ++q) {
                        ASSERT_EQ(bd[i + SampleBlockRows * q], d[row + static_cast<std::size_t>(count) * q])
                            << c.name << " " << row << " parameter " << q;
                    }
                }
                next = k + rows;
            });
            EXPECT_EQ(next, c.last + 1) << c.name;
        }
    }
}

// The kernel the processor picks and the portable one agree to rounding,
// and each gives the same bits every run.
TEST(SampleCircuit, KernelsAgreeAndRepeatTheirBits) {
    const CircuitSetting s = Setting();
    for (const double tau2 : {0.0, 1.3e-9}) {
        CircuitParameters p = Typical();
        p.tau2 = tau2;
        const int first = 90, last = 3000, count = last - first + 1;
        const auto sample = [&](SampleKernel kernel) {
            std::vector<double> out(static_cast<std::size_t>(count) * (ShapeParameterCount + 1));
            SampleOptions options;
            options.kernel = kernel;
            SampleCircuitInBlocks(
                s, p, first, last,
                [&](int k, int rows, const double* y, const double* d) {
                    for (int i = 0; i < rows; ++i) {
                        const std::size_t row = static_cast<std::size_t>(k - first + i);
                        out[row] = y[i];
                        for (int q = 0; q < ShapeParameterCount; ++q) {
                            out[row + static_cast<std::size_t>(count) * (q + 1)] = d[i + SampleBlockRows * q];
                        }
                    }
                },
                options);
            return out;
        };
        const std::vector<double> best = sample(SampleKernel::Best), portable = sample(SampleKernel::Portable);
        EXPECT_EQ(sample(SampleKernel::Best), best);
        EXPECT_EQ(sample(SampleKernel::Portable), portable);
        for (int q = 0; q <= ShapeParameterCount; ++q) {
            double worst = 0.0, scale = 0.0;
            for (int i = 0; i < count; ++i) {
                const std::size_t at = static_cast<std::size_t>(i + count * q);
                worst = std::max(worst, std::abs(best[at] - portable[at]));
                scale = std::max(scale, std::abs(portable[at]));
            }
            EXPECT_LE(worst, 1e-11 * scale) << "column " << q << ", tau2 " << tau2;
        }
    }
}

}  // namespace
}  // namespace coilfit::circuit
