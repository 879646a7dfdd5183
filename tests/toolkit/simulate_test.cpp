/*
 * Tests the simulated coil records against the physics and against the record readers. The voltage
 * formula is put back into its differential equation by finite differences and compared with a
 * separately written closed form. Whole records are then examined for their quiet part, first
 * discharge sample, noise and quantisation, and finally written as text and JSON and parsed again.
 */
#include "toolkit/simulate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "toolkit/record_file.h"
#include "support/synthetic_record.h"

namespace coilfit::toolkit {
namespace {

constexpr double R0 = 12.0;
constexpr double Cs = 10e-9;

// The coil voltage satisfies L Cs v'' + (R + R0) Cs v' + v = 0 with v(0) = V0
// and v'(0) = -(R0 / L) V0, whatever the damping.
TEST(CoilVoltage, SolvesTheLoopEquationInEveryDampingRegime) {
    // Critical damping lies at 2 sqrt(100e-6 / 10e-9) = 200 ohm for the whole loop, which is 188 +
    // 12. A formula for either neighbouring regime can divide by zero there, so the row sits
    // exactly on the border.
    const struct {
        const char* name;
        double L, R;
    } cases[] = {
        {"underdamped", 100e-6, 0.5},
        {"critically damped", 100e-6, 188.0},  // R + R0 = 2 sqrt(L / Cs)
        {"overdamped", 100e-6, 1000.0},
    };
    const double V0 = 990.0;
    // Small against the microseconds on which the voltage changes, yet large enough for the second
    // difference: rounding of about 1e-13 V divided by h * h and multiplied by L Cs leaves some
    // 1e-5 V, far below the 0.99 V allowed.
    const double h = 1e-10;
    for (const auto& c : cases) {
        const auto v = [&](double t) { return CoilVoltage(V0, c.L, c.R, Cs, R0, t); };
        EXPECT_DOUBLE_EQ(v(0.0), V0) << c.name;
        // One-sided difference of second order, which uses no time before the discharge at t = 0.
        const double startSlope = (-3.0 * v(0.0) + 4.0 * v(h) - v(2.0 * h)) / (2.0 * h);
        EXPECT_NEAR(startSlope, -(R0 / c.L) * V0, 1e-4 * std::fabs(R0 / c.L * V0)) << c.name;
        for (double t : {0.3e-6, 1e-6, 4e-6}) {
            const double slope = (v(t + h) - v(t - h)) / (2.0 * h);
            const double curvature = (v(t + h) - 2.0 * v(t) + v(t - h)) / (h * h);
            const double residual = c.L * Cs * curvature + (c.R + R0) * Cs * slope + v(t);
            EXPECT_NEAR(residual, 0.0, 1e-3 * V0) << c.name << " at " << t;
        }
    }
}

TEST(CoilVoltage, AgreesWithTheTestSuiteClosedForm) {
    coilfit::testing::RecordSetup setup;
    for (double t : {0.0, 1e-6, 2.5e-6, 10e-6}) {
        EXPECT_NEAR(CoilVoltage(setup.V0, setup.L, setup.R, setup.sourceCapacitance, setup.sourceResistance, t),
                    coilfit::testing::ClosedFormCoilVoltage(setup, t), 1e-9 * setup.V0);
    }
}

TEST(SimulateRecord, QuietBeforeTheDischargeAndV0AtIt) {
    SimulationSetup setup;
    setup.count = 600;
    const std::vector<double> samples = SimulateRecord(setup);
    ASSERT_EQ(samples.size(), 600u);
    for (int k = 0; k < setup.dischargeIndex; ++k) ASSERT_EQ(samples[static_cast<std::size_t>(k)], 0.0) << k;
    // With V0 left alone, the charge is shared with the load capacitance, and 1000 V drops to
    // about 990.1 V. A V0 that is set, as below, is used as it stands.
    EXPECT_DOUBLE_EQ(samples[500], 1000.0 * 10e-9 / (10e-9 + 100e-12));
    setup.V0 = 800.0;
    EXPECT_EQ(SimulateRecord(setup)[500], 800.0);
}

TEST(SimulateRecord, SeededNoiseAndQuantisation) {
    SimulationSetup setup;
    setup.noiseRms = 0.5;
    setup.seed = 7;
    const std::vector<double> first = SimulateRecord(setup);
    // The same seed must repeat the whole record bit for bit, and another seed must change it.
    EXPECT_EQ(SimulateRecord(setup), first);
    setup.seed = 8;
    EXPECT_NE(SimulateRecord(setup), first);
    double squares = 0.0;
    for (int k = 0; k < setup.dischargeIndex; ++k) squares += first[static_cast<std::size_t>(k)] * first[static_cast<std::size_t>(k)];
    // Samples before the discharge hold noise alone, so their root mean square estimates the
    // setting. Over 500 samples the estimate scatters by about 0.016, and 0.05 is roughly three
    // times that.
    EXPECT_NEAR(std::sqrt(squares / setup.dischargeIndex), 0.5, 0.05);
    setup.quantum = 0.25;
    // 0.25 is a power of two, so its multiples are exact and the remainder can be compared with
    // zero without a tolerance.
    for (double sample : SimulateRecord(setup)) ASSERT_EQ(std::fmod(sample, 0.25), 0.0) << sample;
}

// Text and JSON records of one simulation read back to the same doubles.
TEST(SimulatedRecords, ReadBackExactly) {
    // Noise gives the samples long binary fractions, so a writer that printed too few digits would
    // fail the exact comparison.
    SimulationSetup setup;
    setup.noiseRms = 0.5;
    setup.count = 1000;
    const std::vector<double> samples = SimulateRecord(setup);
    std::ostringstream text;
    WriteTextRecord(text, setup, samples);
    std::ostringstream json;
    WriteJsonRecord(json, setup, samples);
    EXPECT_EQ(ParseTextRecord(text.str(), "r.txt", "").samples, samples);
    const RecordFile record = ParseJsonRecord(json.str(), "r.json");
    EXPECT_EQ(record.samples, samples);
    EXPECT_EQ(record.conditions.rateCode, 5);
    EXPECT_EQ(record.conditions.dischargeIndex, 500);
    EXPECT_EQ(record.conditions.voltageFactor1, 1000.0);
    EXPECT_EQ(record.conditions.capacitanceCode, 10);
}

}  // namespace
}  // namespace coilfit::toolkit
