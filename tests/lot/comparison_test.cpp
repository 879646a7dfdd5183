/*
 * Simulates pairs of coil records whose differences are known and checks what CompareWithMaster
 * makes of them. Each test turns simulated samples into ComparedRecord values, adds fit results by
 * hand where it needs them, and compares the outcome with a closed formula. What a record carries
 * decides the route: circuit fit values come first, then exported ones, and the period falls back
 * to the zero crossings of the waveform. The last test covers limits, including those whose value
 * could not be computed.
 */
#include "lot/comparison.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "conditioning/run_analysis.h"
#include "toolkit/simulate.h"

namespace coilfit::lot {
namespace {

using toolkit::SimulationSetup;

struct Simulated {
    SimulationSetup setup;
    std::vector<double> samples;
    // Fills in the waveform alone. Both sets of fit values keep their defaults, so a comparison of
    // two such records has to take its period from the zero crossings and reports NoFit until a
    // test adds fit values.
    ComparedRecord record() const {
        ComparedRecord r;
        r.waveform.samples = samples;
        r.waveform.sampleRate = SampleRateFromCode(setup.rateCode);
        r.waveform.voltageScale = setup.chargeVoltage;
        r.waveform.switchInstant = setup.dischargeIndex;
        return r;
    }
};

Simulated Simulate(double L, double R, double load, int count = 4000) {
    Simulated s;
    s.setup.L = L;
    s.setup.R = R;
    s.setup.load = load;
    s.setup.count = count;
    s.samples = toolkit::SimulateRecord(s.setup);
    return s;
}

// Damped angular frequency of the loop the simulator models.
double DampedFrequency(const SimulationSetup& s) {
    // The load is not part of this formula, so two setups that differ in load alone get the same
    // frequency and an expected period offset of exactly 0. The loop has to be underdamped, or the
    // root is taken of a negative number.
    const double Cs = SourceCapacitanceFromCode(s.capacitanceCode);
    const double alpha = (s.R + SourceResistance) / (2.0 * s.L);
    return std::sqrt(1.0 / (s.L * Cs) - alpha * alpha);
}

TEST(CompareWithMaster, PeriodOffsetAndErrorAreaOfKnownDifferences) {
    const Simulated master = Simulate(100e-6, 0.5, 100e-12);
    const struct {
        const char* name;
        Simulated coil;
    } cases[] = {
        {"2 % more L", Simulate(102e-6, 0.5, 100e-12)},
        {"shorted turn: less L, more R", Simulate(95e-6, 0.8, 100e-12)},
        {"five times the load", Simulate(100e-6, 0.5, 500e-12)},
    };
    for (const auto& c : cases) {
        // Swapping the roles checks that the offset is relative to whichever record is the master,
        // and that its sign follows.
        for (const bool reversed : {false, true}) {
            const Simulated& a = reversed ? c.coil : master;  // the master of this direction
            const Simulated& b = reversed ? master : c.coil;
            const ComparisonResult result = CompareWithMaster(a.record(), b.record());
            // The ratio of periods is the inverse ratio of frequencies, hence a over b. With 2 %
            // more L, and damping left aside, it is sqrt(1.02) - 1, about +1.0 %; reversed, it is
            // about -1.0 %.
            const double expected = 100.0 * (DampedFrequency(a.setup) / DampedFrequency(b.setup) - 1.0);
            EXPECT_NEAR(result.periodOffsetPercent, expected, 1e-3) << c.name << (reversed ? " reversed" : "");
            EXPECT_EQ(result.periodSource, Source::ZeroCrossings) << c.name;
            EXPECT_EQ(result.status, ComparisonStatus::NoFit) << c.name;  // no fit values were given
            EXPECT_GT(result.earPercent, 1.0) << c.name;
        }
    }
    // A pure change of scale: r = c m, so the ratio is |c - 1| in both directions.
    const Simulated loaded = Simulate(100e-6, 0.5, 500e-12);
    // The error area is relative to the master's own area, so the two directions differ. If c were
    // 0.96, the loaded coil would lie 4 % off the master, but the master 1 / 0.96 - 1 = 4.17 % off
    // the loaded coil.
    const double c = toolkit::SimulatedV0(loaded.setup) / toolkit::SimulatedV0(master.setup);
    EXPECT_NEAR(CompareWithMaster(master.record(), loaded.record()).earPercent, 100.0 * (1.0 - c), 1e-9);
    EXPECT_NEAR(CompareWithMaster(loaded.record(), master.record()).earPercent, 100.0 * (1.0 / c - 1.0), 1e-9);
    // More L shifts the ringing further over more periods.
    const Simulated more = Simulate(104e-6, 0.5, 100e-12);
    // Compares 4 % more L with the 2 % of the first case, both against the same master. Only the
    // order is checked, as no simple formula gives the area of a shifted ringing.
    EXPECT_GT(CompareWithMaster(master.record(), more.record()).earPercent,
              CompareWithMaster(master.record(), cases[0].coil.record()).earPercent);
}

TEST(CompareWithMaster, RecordAgainstItselfIsZero) {
    Simulated noisy = Simulate(100e-6, 0.5, 100e-12);
    // Simulate takes no noise level, so the setup is changed afterwards and the samples have to be
    // generated again from it.
    noisy.setup.noiseRms = 0.5;
    noisy.samples = toolkit::SimulateRecord(noisy.setup);
    ComparedRecord r = noisy.record();
    r.waveform.baseline = 0.01;
    r.circuit = {true, 100e-6, 0.5, 1e-8, 1e-3, 0.0};
    const ComparisonResult result = CompareWithMaster(r, r);
    // Exact zeros can be demanded even with noise and a baseline, because both sides go through
    // the same arithmetic: equal values have a ratio of exactly 1 and a difference of exactly 0.
    EXPECT_EQ(result.earPercent, 0.0);
    EXPECT_EQ(result.periodOffsetPercent, 0.0);
    EXPECT_EQ(result.deltaLPercent, 0.0);
    EXPECT_EQ(result.deltaRPercent, 0.0);
    EXPECT_EQ(result.status, ComparisonStatus::Compared);
}

TEST(CompareWithMaster, DeltasWithUncertaintiesFromTheCircuitFitFirst) {
    const Simulated s = Simulate(100e-6, 0.5, 100e-12);
    ComparedRecord master = s.record(), record = s.record();
    // The fields are the usable flag, L, R, their standard deviations and the ringing frequency in
    // hertz.
    master.circuit = {true, 100e-6, 0.5, 0.3e-6, 0.004, 160e3};
    record.circuit = {true, 102e-6, 0.55, 0.4e-6, 0.003, 158e3};
    // The exported values differ by 100 %, far from the 2 % and 10 % of the circuit fits, so a
    // delta taken from the wrong source cannot pass unnoticed.
    master.exported = {true, 1.0, 1.0, 0.0, 0.0, 0.0};
    record.exported = {true, 2.0, 2.0, 0.0, 0.0, 0.0};
    ComparisonResult result = CompareWithMaster(master, record);
    EXPECT_EQ(result.deltaSource, Source::CircuitFit);
    EXPECT_NEAR(result.deltaLPercent, 2.0, 1e-12);
    EXPECT_NEAR(result.deltaRPercent, 10.0, 1e-12);
    // 100 (a/b) sqrt((sa/a)^2 + (sb/b)^2)
    EXPECT_DOUBLE_EQ(result.sigmaDeltaLPercent, 102.0 * std::sqrt(std::pow(0.4 / 102, 2) + std::pow(0.3 / 100, 2)));
    // For L the formula gives about 0.50 percentage points, for R about 1.07. The record's own
    // relative deviation and the master's both enter.
    EXPECT_DOUBLE_EQ(result.sigmaDeltaRPercent,
                     110.0 * std::sqrt(std::pow(0.003 / 0.55, 2) + std::pow(0.004 / 0.5, 2)));
    // The frequency falls from 160 to 158 kHz, so the period grows by 1.27 %. The simulated
    // waveforms are identical and would give 0, which shows that the fitted frequencies were used.
    EXPECT_NEAR(result.periodOffsetPercent, 100.0 * (160.0 / 158.0 - 1.0), 1e-12);
    EXPECT_EQ(result.periodSource, Source::CircuitFit);
    // Without the record's circuit fit: the exported results, deviations unknown.
    record.circuit.usable = false;
    // The master still has its circuit fit, but the sources are never mixed: both sides change to
    // the exported values, and L of 2.0 against 1.0 makes 100 %. The period does not follow them;
    // it comes from the zero crossings.
    result = CompareWithMaster(master, record);
    EXPECT_EQ(result.deltaSource, Source::ExportedFit);
    EXPECT_NEAR(result.deltaLPercent, 100.0, 1e-12);
    EXPECT_TRUE(std::isnan(result.sigmaDeltaLPercent));
    EXPECT_EQ(result.periodSource, Source::ZeroCrossings);
}

TEST(CompareWithMaster, EveryFailedLimitIsNamedAndUnknownValuesFail) {
    const Simulated master = Simulate(100e-6, 0.5, 100e-12);
    const Simulated coil = Simulate(103e-6, 0.5, 100e-12);
    ComparedRecord m = master.record(), r = coil.record();
    // With no circuit fit on either side, these values decide the deltas: 3 % for L and 4 % for R.
    // The period offset comes from the waveforms and is about 1.5 %.
    m.exported = {true, 100e-6, 0.5, 0.0, 0.0, 0.0};
    r.exported = {true, 103e-6, 0.52, 0.0, 0.0, 0.0};
    const struct {
        const char* name;
        // The options are the window length in periods, then the limits for ear, period, L and R.
        // An absent limit is not checked, so the wide period offset goes unnamed in the case that
        // limits only L and R.
        ComparisonOptions options;
        std::vector<std::string> failed;
    } cases[] = {
        {"none given", {}, {}},
        {"all wide", {2.0, {50.0, 5.0, 5.0, 5.0}}, {}},
        {"L and R", {2.0, {std::nullopt, std::nullopt, 2.0, 3.0}}, {"L", "R"}},
        {"ear and period", {2.0, {1.0, 1.0, std::nullopt, std::nullopt}}, {"ear", "period"}},
        {"window longer than the record", {50.0, {50.0, 5.0, 5.0, 5.0}}, {"ear"}},
    };
    for (const auto& c : cases) {
        const ComparisonResult result = CompareWithMaster(m, r, c.options);
        // The names have to come in the fixed order ear, period, L, R, since whole vectors are
        // compared.
        EXPECT_EQ(result.failedLimits, c.failed) << c.name;
        EXPECT_EQ(result.limitsChecked, c.options.limits.Any()) << c.name;
    }
    // Without limits the same window still shows in the status, and the NaN area explains why the
    // ear limit of 50 % failed above: a value that is not a number counts as a failure, not as a
    // pass.
    const ComparisonResult outside = CompareWithMaster(m, r, {50.0, {}});
    EXPECT_EQ(outside.status, ComparisonStatus::WindowOutsideRecord);
    EXPECT_TRUE(std::isnan(outside.earPercent));
    // A record with no ringing at all: its whole area differs, and it has no
    // period and no fit, so the limits that need them fail too.
    const std::vector<double> flat(4000, 0.0);
    ComparedRecord dead = r;
    dead.waveform.samples = flat;
    dead.exported.usable = false;
    const ComparisonResult none = CompareWithMaster(m, dead, {2.0, {50.0, 5.0, 5.0, 5.0}});
    EXPECT_EQ(none.failedLimits, (std::vector<std::string>{"ear", "period", "L", "R"}));
    // This record lacks both period and fit; the status names the missing period. A missing period
    // on the master's side has a status of its own.
    EXPECT_EQ(none.status, ComparisonStatus::NoRecordPeriod);
    EXPECT_EQ(CompareWithMaster(dead, r).status, ComparisonStatus::NoMasterPeriod);
}

}  // namespace
}  // namespace coilfit::lot
