#include "conditioning/run_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "support/synthetic_record.h"

namespace coilfit {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// RunAnalysis with the arguments that matter here; the aux ones are zero.
int Analyse(AnalysisWorkspace& w, const double* samples, int count, double chargeVoltage = 1000.0, int rateCode = 5,
        int capacitanceCode = 10, int dischargeIndex = 500, double toleranceDigits = 10.0) {
    return RunAnalysis(w, dischargeIndex, 0, 0, 0, rateCode, 0, 0, 0, 0, chargeVoltage, 1.0, 1.0, capacitanceCode,
                       samples, count, toleranceDigits);
}

TEST(ChargeVoltageFromFactors, RoundsHalvesAwayFromZero) {
    struct Case {
        double f1, f2, f3, expected;
    };
    const Case cases[] = {
        {99.5, 1, 1, 100.0},
        {100.49, 1, 1, 100.0},
        {-99.5, 1, 1, -100.0},
        {-2.4, 1, 1, -2.0},
        {0.49999999999999994, 1, 1, 1.0},  // p + 0.5 is exactly 1.0
        {10.0, 10.0, 10.0, 1000.0},
        {2147483647.0, 1, 1, 2147483647.0},
        {2147483647.4, 1, 1, 2147483647.0},
        {-2147483647.4, 1, 1, -2147483647.0},
        {NaN, 1, 1, 0.0},
        {3e9, 1, 1, 0.0},
        {-3e9, 1, 1, 0.0},
        {2147483647.5, 1, 1, 0.0},
        {1e308, 10.0, 1e-308, 0.0},  // (f1 * f2) * f3: the first product overflows
        {std::numeric_limits<double>::infinity(), 1, 1, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.f1 << " * " << c.f2 << " * " << c.f3);
        EXPECT_EQ(ChargeVoltageFromFactors(c.f1, c.f2, c.f3), c.expected);
    }
    const double minusSmall = ChargeVoltageFromFactors(-0.3, 1, 1);
    EXPECT_EQ(minusSmall, 0.0);
    EXPECT_FALSE(std::signbit(minusSmall));
}

TEST(RunAnalysis, StoresTheSettingsOfTheRun) {
    struct Case {
        int rateCode, capacitanceCode;
        double sampleRate, sourceCapacitance;
    };
    const Case cases[] = {
        {1, 10, 1.0e7, 1.0e-8}, {2, 11, 2.0e7, 3.0e-8}, {3, 0, 5.0e7, 3.0e-8}, {4, 30, 1.0e8, 3.0e-8},
        {5, 10, 2.0e8, 1.0e-8}, {0, -1, 0.0, 3.0e-8},   {6, 10, 0.0, 1.0e-8},  {-1, 10, 0.0, 1.0e-8},
    };
    AnalysisWorkspace w;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "rate code " << c.rateCode << ", capacitor code " << c.capacitanceCode);
        Analyse(w, nullptr, 0, 99.5, c.rateCode, c.capacitanceCode, 42, 7.0);
        const AnalysisSettings& s = w.settings;
        EXPECT_EQ(s.sampleRate, c.sampleRate);
        EXPECT_EQ(s.sourceCapacitance, c.sourceCapacitance);
        EXPECT_EQ(s.sourceResistance, 12.0);
        EXPECT_EQ(s.chargeVoltage, 100.0);
        EXPECT_EQ(s.dischargeIndex, 42);
        EXPECT_EQ(s.fitMode, 3);
        EXPECT_EQ(s.refineRounds, 20);
        EXPECT_EQ(s.simplexIterationLimit, 500);
        EXPECT_EQ(s.volumeExponent, -7.0);
        EXPECT_EQ(s.decimationStep, 1);
        EXPECT_EQ(s.startCount, 1);
    }
}

TEST(RunAnalysis, CopiesOnlyARecordTheBuffersHold) {
    std::vector<double> record(MaxSamples + 1, 5.0);
    struct Case {
        const char* name;
        const double* samples;
        int count;
        int storedCount;
    };
    const Case cases[] = {
        {"full capacity", record.data(), MaxSamples, MaxSamples},
        {"one beyond the capacity", record.data(), MaxSamples + 1, 0},
        {"absent record", nullptr, 10, 0},
        {"absent empty record", nullptr, 0, 0},
        {"negative count is kept", record.data(), -3, -3},
    };
    AnalysisWorkspace w;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Analyse(w, c.samples, c.count);
        EXPECT_EQ(w.settings.sampleCount, c.storedCount);
        const int copied = std::count(w.settings.samples, w.settings.samples + MaxSamples, 5.0);
        EXPECT_EQ(copied, std::max(c.storedCount, 0));
        EXPECT_EQ(w.conditioning.smooth11Count, c.storedCount);
        EXPECT_EQ(w.conditioning.smooth201Count, c.storedCount);
    }
}

// Records on which the landmark searches do not run: too short, or rising from
// index 0 (onset 0 is the same as no onset). Nothing is found and, with fewer
// than 101 samples, neither the mask nor the weights are built.
TEST(RunAnalysis, RecordsWithoutLandmarks) {
    struct Case {
        const char* name;
        int count;
        int maskCount;
    };
    const Case cases[] = {{"100 samples", 100, 0}, {"rises from index 0", 300, 300}};
    AnalysisWorkspace w;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> record(static_cast<std::size_t>(c.count));
        for (int i = 0; i < c.count; ++i) record[static_cast<std::size_t>(i)] = 200.0 + 10.0 * i;
        Analyse(w, record.data(), c.count, 1000.0, 5, 10, 0);
        const ConditioningBlock& k = w.conditioning;
        EXPECT_EQ(k.onsetIndex, 0);
        EXPECT_EQ(k.peakIndex, 0);
        EXPECT_EQ(k.peakValue, 0.0);
        EXPECT_EQ(k.troughIndex, 0);
        EXPECT_EQ(k.troughValue, 0.0);
        EXPECT_EQ(k.windowStart, 0);
        EXPECT_EQ(w.weight.quietMaskCount, c.maskCount);
        // A mask over windowStart == troughIndex == 0 still gives no weights.
        EXPECT_EQ(w.weight.weightCount, 0);
        EXPECT_EQ(w.weight.weightSum, -1.0);
    }
}

TEST(RunAnalysis, FilterChainOnAShortRecord) {
    std::vector<double> record(50);
    for (int i = 0; i < 50; ++i) record[static_cast<std::size_t>(i)] = i;
    AnalysisWorkspace w;
    Analyse(w, record.data(), 50, 1000.0, 1);
    const ConditioningBlock& c = w.conditioning;
    for (int n : {c.smooth11Count, c.slope11Count, c.smooth21Count, c.smooth41Count, c.slope41Count, c.smooth201Count})
        EXPECT_EQ(n, 50);
    EXPECT_EQ(c.smooth11[20], 20.0);
    EXPECT_EQ(c.smooth21[20], 20.0);
    EXPECT_EQ(c.slope11[20], (20.0 / 21.0) * 1.0e7);
    // smooth41 shrinks at the ends: mean(15..49) = 32 at 35, mean(0..35) = 17.5 at 15.
    EXPECT_EQ(c.slope41[25], ((32.0 - 17.5) / 21.0) * 1.0e7);
    EXPECT_TRUE(std::all_of(c.smooth201, c.smooth201 + MaxSamples, [](double v) { return v == 0.0; }));
}

// A 100 uH, 0.5 ohm coil on 10 nF: the ringing has a period of about
// 2 pi sqrt(LC) = 6.3 us, 1257 samples at 200 MHz, after a 20-sample rise.
TEST(RunAnalysis, LandmarksOfASimulatedDischarge) {
    testing::RecordSetup setup;
    setup.riseSamples = 20;
    setup.noiseRms = 0.5;
    const std::vector<double> record = testing::MakeRecord(setup);
    AnalysisWorkspace w;
    Analyse(w, record.data(), setup.count, 1000.0, 5, 10, setup.dischargeIndex);
    const ConditioningBlock& c = w.conditioning;
    const WeightBlock& g = w.weight;

    // The rise starts at 480 and passes 100 V within its first samples.
    EXPECT_GE(c.onsetIndex, 480);
    EXPECT_LE(c.onsetIndex, 485);
    // smooth201 peaks about 100 samples into the discharge, once its window
    // holds no sample of the rise, and bottoms out near half a period.
    EXPECT_GE(c.peakIndex, 550);
    EXPECT_LE(c.peakIndex, 650);
    EXPECT_GT(c.peakValue, 500.0);
    EXPECT_GE(c.troughIndex, 500 + 1257 / 2 - 60);
    EXPECT_LE(c.troughIndex, 500 + 1257 / 2 + 20);
    EXPECT_LT(c.troughValue, -500.0);
    EXPECT_EQ(c.windowStart, c.onsetIndex + (c.peakIndex - c.onsetIndex) / 4);

    EXPECT_EQ(g.quietMaskCount, setup.count);
    EXPECT_GE(g.steepEndIndex, c.windowStart);
    EXPECT_LE(g.steepEndIndex, (c.windowStart + c.troughIndex) / 2);
    EXPECT_EQ(g.weightCount, setup.count);
    EXPECT_EQ(g.weights[c.troughIndex], g.quietMask[c.troughIndex]);
    EXPECT_TRUE(std::isfinite(g.weightSum));
    // Sum of r^2 over the window is about a third of its length.
    const double windowLength = c.troughIndex - c.windowStart + 1;
    EXPECT_GT(g.weightSum, 0.25 * windowLength);
    EXPECT_LE(g.weightSum, 0.34 * windowLength);
}

// Each stage's status is kept in its block: a typical record runs every
// stage; a record too short for the mask, or one at an unknown rate, stops
// the estimates; a step that stays up leaves a fit window the final stage
// refuses.
TEST(RunAnalysis, StoresWhatEachStageReturned) {
    struct Case {
        const char* name;
        std::vector<double> record;
        int rateCode;
        StageStatus mask, linear, refined;
        SearchStatus start;
        int bestStart;
    };
    testing::RecordSetup setup;
    setup.noiseRms = 0.5;
    std::vector<double> step(4000, 0.0);
    std::fill(step.begin() + 500, step.end(), 1000.0);
    const Case cases[] = {
        {"typical", testing::MakeRecord(setup), 5, StageStatus::Done, StageStatus::Done, StageStatus::Done,
         SearchStatus::Collapsed, 0},
        {"100 samples", std::vector<double>(100, 1.0), 5, StageStatus::Refused, StageStatus::Refused, StageStatus::Done,
         SearchStatus::WindowTooShort, 0},
        {"rate code unknown", testing::MakeRecord(setup), 0, StageStatus::Done, StageStatus::Refused,
         StageStatus::Done, SearchStatus::Refused, 0},
        {"held step", step, 5, StageStatus::Done, StageStatus::Refused, StageStatus::Done, SearchStatus::WindowTooShort,
         0},
    };
    AnalysisWorkspace w;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Analyse(w, c.record.data(), static_cast<int>(c.record.size()), 1000.0, c.rateCode);
        EXPECT_EQ(w.weight.steepMaskStatus, c.mask);
        EXPECT_EQ(w.estimate.linearStatus, c.linear);
        EXPECT_EQ(w.estimate.refinedStatus, c.refined);
        EXPECT_EQ(w.multiStart.startStatus[0], c.start);
        for (int k = 1; k < MaxStarts; ++k) EXPECT_EQ(w.multiStart.startStatus[k], SearchStatus::NotRun);
        EXPECT_EQ(w.multiStart.bestStart, c.bestStart);
    }
}

}  // namespace
}  // namespace coilfit
