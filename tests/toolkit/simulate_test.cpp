#include "toolkit/simulate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/tool_runner.h"
#include "support/synthetic_record.h"
#include "toolkit/record_file.h"

namespace coilfit::toolkit {
namespace {

constexpr double R0 = SourceResistance;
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

// The ideal loop starts at V0 on the discharge index; the circuit's coil is
// still at rest at the switch instant itself.
TEST(SimulateRecord, QuietBeforeTheSwitch) {
    SimulationSetup setup;
    setup.count = 600;
    for (const SimulationModel model : {SimulationModel::Circuit, SimulationModel::IdealLoop}) {
        setup.model = model;
        const std::vector<double> samples = SimulateRecord(setup);
        ASSERT_EQ(samples.size(), 600u);
        for (int k = 0; k < setup.dischargeIndex; ++k) ASSERT_EQ(samples[static_cast<std::size_t>(k)], 0.0) << k;
        EXPECT_EQ(samples[500], model == SimulationModel::IdealLoop ? 1000.0 * 10e-9 / (10e-9 + 100e-12) : 0.0);
        EXPECT_GT(samples[501], 900.0);
    }
    setup.V0 = 800.0;
    EXPECT_EQ(SimulateRecord(setup)[500], 800.0);
    // The circuit's V0 follows from the charge sharing, and the ideal loop has no front end.
    setup.model = SimulationModel::Circuit;
    EXPECT_THROW(SimulateRecord(setup), std::invalid_argument);
    setup.V0.reset();
    setup.model = SimulationModel::IdealLoop;
    setup.frontEnd = 1e-9;
    EXPECT_THROW(SimulateRecord(setup), std::invalid_argument);
}

// The circuit with its load and front end against ngspice's record of the
// same circuit, which solved it by other means: the load slows the ringing
// by 1.1 % here, which the ideal loop would miss by far more than this.
TEST(SimulateRecord, TheCircuitAgreesWithNgspice) {
    const std::string path = std::string(COILFIT_NGSPICE_RECORDS) + "/clean-007.json";
    const nlohmann::json record = nlohmann::json::parse(cli::testing::ReadFile(path));
    const nlohmann::json& truth = record["truth"];
    SimulationSetup setup;
    setup.L = truth["L"].get<double>();
    setup.R = truth["R"].get<double>();
    setup.load = truth["Cx"].get<double>();
    setup.frontEnd = truth["tau"].get<double>();
    setup.chargeVoltage = truth["chargeVoltage"].get<double>();
    setup.capacitanceCode = record["capacitanceCode"].get<int>();
    setup.rateCode = record["rateCode"].get<int>();
    setup.dischargeIndex = record["dischargeIndex"].get<int>();
    setup.switchDelay = truth["switchInstant"].get<double>() - setup.dischargeIndex;
    const std::vector<double> expected = record["samples"].get<std::vector<double>>();
    setup.count = static_cast<int>(expected.size());
    const std::vector<double> samples = SimulateRecord(setup);
    double worst = 0.0;
    for (std::size_t k = 0; k < expected.size(); ++k) worst = std::max(worst, std::fabs(samples[k] - expected[k]));
    EXPECT_LT(worst, 1e-6 * setup.chargeVoltage);
    EXPECT_NEAR(SimulatedV0(setup), truth["V0"].get<double>(), 1e-9);
}

// Without front end and with no load the circuit is the ideal loop charged
// to the full voltage, from the first sample after the switch on.
// Both models follow the closed form of the set-up they are given: its
// source resistance in the loop, its gain on the record.
TEST(SimulateRecord, TheBareCircuitWithoutLoadIsTheIdealLoop) {
    struct Setup {
        const char* name;
        double sourceResistance, gain;
    };
    for (const Setup& s : {Setup{"standard", SourceResistance, 1.0}, Setup{"switch and probe", 12.4, 1.003}}) {
        SCOPED_TRACE(s.name);
        SimulationSetup circuit;
        circuit.load = 0.0;
        circuit.switchDelay = 0.25;
        circuit.sourceResistance = s.sourceResistance;
        circuit.gain = s.gain;
        SimulationSetup ideal = circuit;
        ideal.model = SimulationModel::IdealLoop;
        ideal.V0 = circuit.chargeVoltage;
        const std::vector<double> a = SimulateRecord(circuit), b = SimulateRecord(ideal);
        const double rate = 200e6;
        double worst = 0.0;
        for (std::size_t k = 501; k < a.size(); ++k) {
            const double t = (static_cast<double>(k) - 500.25) / rate;
            const double expected =
                s.gain * CoilVoltage(circuit.chargeVoltage, circuit.L, circuit.R, Cs, s.sourceResistance, t);
            worst = std::max({worst, std::fabs(a[k] - expected), std::fabs(b[k] - expected)});
        }
        EXPECT_LT(worst, 1e-6 * circuit.chargeVoltage);
    }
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
    // Each names the model that made it.
    EXPECT_EQ(text.str().rfind("# coilfit simulate, complete circuit: L 100 uH, R 0.5 ohm, load 100 pF", 0), 0u) << text.str();
    EXPECT_EQ(nlohmann::json::parse(json.str())["simulation"]["model"], "circuit");
    setup.model = SimulationModel::IdealLoop;
    std::ostringstream ideal;
    WriteTextRecord(ideal, setup, samples);
    EXPECT_EQ(ideal.str().rfind("# coilfit simulate, ideal loop: L 100 uH, R 0.5 ohm, V0 ", 0), 0u) << ideal.str();
}

}  // namespace
}  // namespace coilfit::toolkit
