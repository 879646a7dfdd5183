/*
 * Exercises the direct estimate of L and R in three layers: copying a record window, solving a
 * two-unknown least-squares system, and the full estimate that relies on such a window and
 * regression. The window tests use plain buffers and check what is copied, cleared or left alone.
 * The full-estimate tests build a workspace whose slopes satisfy the circuit relation exactly, so
 * the known L and R must come back. EstimateLinear reads the settings and conditioning blocks of
 * that workspace and leaves its results in the estimate block, so a test must finish changing
 * inputs before the call.
 */
#include "estimation/linear_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace coilfit {
namespace {

// ---- CopyWindow -------------------------------------------------------------

constexpr double Untouched = -7.0;  // sentinel for entries CopyWindow must not write

// The indices are inclusive record positions. The table accepts a case only when 0 < first <
// fillEnd < last < sourceCount, last lies below MaxSamples and sourceCount exceeds 100.
struct WindowCase {
    const char* name;
    int first, fillEnd, last, sourceCount;
    int status;
};

TEST(CopyWindow, GuardsAndClearing) {
    const WindowCase cases[] = {
        {"valid", 1, 2, 150, 200, 0},
        {"last is the final source entry", 1, 2, 199, 200, 0},
        {"first 0", 0, 20, 150, 200, -1},
        {"first negative", -1, 20, 150, 200, -1},
        {"first equals fill end", 20, 20, 150, 200, -1},
        {"fill end equals last", 10, 150, 150, 200, -1},
        {"last equals source count", 10, 20, 200, 200, -1},
        {"source count 100", 10, 20, 90, 100, -1},
        {"source count 101", 10, 20, 90, 101, 0},
        {"source count 0", 10, 20, 90, 0, -1},
        {"source count negative", 10, 20, 90, -5, -1},
        {"last beyond the buffer capacity", 10, 20, MaxSamples, MaxSamples + 100, -1},
        {"source count beyond capacity, window inside", 10, 20, 90, MaxSamples + 100, 0},
    };
    for (const WindowCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Destination has exactly the buffer capacity, so any write past it is caught by ASan.
        std::vector<double> source(MaxSamples + 100);
        // Values start at 1, so no source entry is 0.0 and a cleared entry cannot be mistaken for
        // a copied one.
        for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<double>(k) + 1.0;
        std::vector<double> destination(MaxSamples, Untouched);
        // A nonzero start shows that a rejected call sets the count to 0 instead of leaving it
        // alone.
        int count = 12345;

        const int status = CopyWindow(destination.data(), count, c.first, c.fillEnd, c.last, 5.5, source.data(),
                                      c.sourceCount);

        EXPECT_EQ(status, c.status);
        // Clearing is expected even when the window is rejected, and its extent follows the source
        // count: -5 clears nothing, 200 clears 200 entries, and MaxSamples + 100 is capped at
        // MaxSamples.
        const int cleared = std::min(std::max(c.sourceCount, 0), MaxSamples);
        // Both ends belong to the window, so 1 to 150 gives 150 entries.
        const int written = status == 0 ? c.last - c.first + 1 : 0;
        EXPECT_EQ(count, written);
        for (int k = written; k < cleared; ++k) ASSERT_EQ(destination[k], 0.0) << k;
        for (int k = cleared; k < MaxSamples; ++k) ASSERT_EQ(destination[k], Untouched) << k;
    }
}

TEST(CopyWindow, CopiesAndFlattensThroughFillEnd) {
    std::vector<double> source(200);
    for (std::size_t k = 0; k < source.size(); ++k) source[k] = static_cast<double>(k) + 1.0;
    std::vector<double> destination(MaxSamples, Untouched);
    int count = 0;

    ASSERT_EQ(CopyWindow(destination.data(), count, 10, 20, 150, 5.5, source.data(), 200), 0);

    EXPECT_EQ(count, 141);
    for (int k = 0; k <= 10; ++k) EXPECT_EQ(destination[k], 5.5) << k;  // record 10..20, fill end included
    // Entry k comes from source position first + k, so entry 11 is position 21, the first one
    // after the fill end.
    EXPECT_EQ(destination[11], source[21]);
    EXPECT_EQ(destination[140], source[150]);
    EXPECT_EQ(destination[141], 0.0);  // cleared, not copied
}

// ---- SolveNormalEquations ---------------------------------------------------

TEST(SolveNormalEquations, RecoversExactCoefficients) {
    // Column a rises steadily while b cycles within -6 to 6, so the two are not proportional and
    // the system has one solution. The targets are whole numbers and quarters, which doubles hold
    // exactly, leaving only the solver's own rounding for the tolerance to absorb.
    std::vector<double> a(RegressionRows), b(RegressionRows), t(RegressionRows);
    for (int i = 0; i < RegressionRows; ++i) {
        a[i] = static_cast<double>(i);
        b[i] = static_cast<double>((i * 7) % 13) - 6.0;
        t[i] = 3.0 * a[i] - 0.25 * b[i];
    }
    double first = 0.0, second = 0.0;
    SolveNormalEquations(first, second, a.data(), b.data(), t.data());
    EXPECT_NEAR(first, 3.0, 1e-13);
    EXPECT_NEAR(second, -0.25, 1e-13);
}

TEST(SolveNormalEquations, SingularSystemGivesNonFiniteCoefficients) {
    // b all zero: det = 0 and the coefficients come out as inf or NaN, undetected.
    std::vector<double> a(RegressionRows, 1.0), b(RegressionRows, 0.0), t(RegressionRows, 2.0);
    double first = 0.0, second = 0.0;
    SolveNormalEquations(first, second, a.data(), b.data(), t.data());
    EXPECT_FALSE(std::isfinite(first));
    EXPECT_FALSE(std::isfinite(second));
}

// ---- EstimateLinear -----------------------------------------------------------

constexpr double ChargeVoltage = 1000.0;
constexpr double SourceCapacitance = 1e-8;
constexpr double SampleRate = 2e8;

// A workspace holding a record whose window satisfies
//   L v' + R (v - Vc) = -R0 v - (integral of v) / Cs
// at every sample after the peak, with the slope series built to make it so.
struct LinearFixture {
    AnalysisWorkspace w;
    static constexpr double TrueL = 98e-6;
    static constexpr double TrueR = 0.6;

    // The settings must be filled before SetWindow runs, because it takes the record length from
    // sampleCount. The stored peak value of 820 matches the sample that SetWindow puts at the
    // peak.
    explicit LinearFixture(int count = 600, int onset = 50, int peak = 150, int trough = 450) {
        AnalysisSettings& s = w.settings;
        s.sampleRate = SampleRate;
        s.chargeVoltage = ChargeVoltage;
        s.sourceCapacitance = SourceCapacitance;
        s.sourceResistance = SourceResistance;
        s.sampleCount = count;
        w.conditioning.slope41Count = count;
        w.conditioning.peakValue = 820.0;
        SetWindow(onset, peak, trough);
    }

    // Rewrites every sample and slope of the record, so a second call keeps nothing from the
    // previous window. Slopes stay zero outside the stretch after the peak up to the trough.
    void SetWindow(int onset, int peak, int trough) {
        ConditioningBlock& c = w.conditioning;
        c.onsetIndex = onset;
        c.peakIndex = peak;
        c.troughIndex = trough;
        const int count = w.settings.sampleCount;
        const int span = trough - peak;
        for (int k = 0; k < count; ++k) {
            // A falling lobe from the peak; values before it are flattened anyway.
            const double phase = 2.0 * static_cast<double>(k - peak) / static_cast<double>(span > 0 ? span : 1);
            // The phase runs from 0 at the peak to 2 at the trough, so the samples go from 820 to
            // about -401. This gives level and slope different shapes, which the regression needs
            // to tell R from L.
            w.settings.samples[k] = 820.0 * std::cos(phase) - 30.0 * phase;
            c.slope41[k] = 0.0;
        }
        // Window value, its running trapezoid integral, and the slope that makes
        // the relation exact.
        double integral = 0.0;
        // The window begins on the flattened part, so the first trapezoid is already ChargeVoltage
        // wide: 1000 / 2e8 = 5e-6. The step just after the peak averages the flattened 1000 with
        // the real sample, and the integral here must treat that jump as the estimator does for
        // the relation to hold.
        double previous = ChargeVoltage;
        for (int k = 1; onset + k <= trough && onset + k < count; ++k) {
            const int index = onset + k;
            const double v = index <= peak ? ChargeVoltage : w.settings.samples[index];
            integral = integral + ((previous + v) * 0.5) / SampleRate;
            previous = v;
            if (index > peak) {
                // The relation solved for v'. Changing a sample, the integral or a constant
                // without recomputing this breaks the exact recovery of L and R.
                c.slope41[index] = (-SourceResistance * v - integral / SourceCapacitance -
                                    TrueR * (v - ChargeVoltage)) / TrueL;
            }
        }
    }
};

TEST(EstimateLinear, RecoversLAndRFromAnExactRelation) {
    // Span 100 advances one sample a row, 300 advances three, and 57 makes some rows share a
    // sample.
    for (int span : {100, 300, 57}) {
        SCOPED_TRACE(span);
        LinearFixture f(700, 50, 150, 150 + span);
        ASSERT_EQ(EstimateLinear(f.w), 0);
        const EstimateBlock& e = f.w.estimate;
        EXPECT_NEAR(e.linearL, LinearFixture::TrueL, LinearFixture::TrueL * 1e-9);
        EXPECT_NEAR(e.linearR, LinearFixture::TrueR, LinearFixture::TrueR * 1e-9);
        EXPECT_EQ(e.linearV0, 820.0);
        // (1000 - 820) * 1e-8 / 820, about 2.2e-9. The comparison is exact, so the order of
        // operations matters.
        EXPECT_EQ(e.linearCx, ((ChargeVoltage - 820.0) * SourceCapacitance) / 820.0);
    }
}

TEST(EstimateLinear, WindowSeriesAreFlattenedBeforeThePeak) {
    LinearFixture f(600, 50, 150, 450);
    ASSERT_EQ(EstimateLinear(f.w), 0);
    const EstimateBlock& e = f.w.estimate;
    const int n = 401;
    // Window position of the peak, 150 - 50. Positions up to and including it are flattened.
    const int h = 100;
    ASSERT_EQ(e.windowSamplesCount, n);
    ASSERT_EQ(e.windowSlopeCount, n);
    ASSERT_EQ(e.windowIntegralCount, n);
    for (int k = 0; k <= h; ++k) {
        EXPECT_EQ(e.windowSamples[k], ChargeVoltage) << k;
        EXPECT_EQ(e.windowSlope[k], 0.0) << k;
        // The flat part integrates to k Vc / rate.
        const double flat = k * ChargeVoltage / SampleRate;
        // At k = 0 the tolerance is zero too, so the integral must start at exactly 0.
        EXPECT_NEAR(e.windowIntegral[k], flat, flat * 1e-12) << k;
    }
    EXPECT_EQ(e.windowSamples[n - 1], f.w.settings.samples[450]);
    EXPECT_EQ(e.windowSlope[n - 1], f.w.conditioning.slope41[450]);
    // Row 0 sits on the flattened peak and carries no information.
    EXPECT_EQ(e.fitColumnSlope[0], 0.0);
    EXPECT_EQ(e.fitColumnLevel[0], 0.0);
}

// Row i samples window position h + (i * span) / 100; a ramp in slope41 shows
// which record index each row took.
TEST(EstimateLinear, RowIndicesSpreadFromPeakToTrough) {
    for (int span : {50, 100, 300, 7000}) {
        SCOPED_TRACE(span);
        const int onset = 20, peak = 70, trough = peak + span;
        LinearFixture f(trough + 10, onset, peak, trough);
        // Each slope equals its own record index, so the fit column reveals the sample chosen. The
        // fitted L and R mean nothing here.
        for (int k = 0; k < f.w.settings.sampleCount; ++k) f.w.conditioning.slope41[k] = k;
        ASSERT_EQ(EstimateLinear(f.w), 0);
        const int h = peak - onset;
        for (int i = 0; i < RegressionRows; ++i) {
            const int j = h + (i * span) / 100;
            // Rows that land on the peak read the flattened slope 0, not the index. With span 50
            // this covers rows 0 and 1.
            const double expected = j == h ? 0.0 : static_cast<double>(onset + j);
            ASSERT_EQ(f.w.estimate.fitColumnSlope[i], expected) << "row " << i;
        }
        EXPECT_EQ(f.w.estimate.fitColumnSlope[100], static_cast<double>(trough));
    }
    // Span 50 repeats each index twice: h, h, h+1, h+1, ...
    LinearFixture f(200, 20, 70, 120);
    for (int k = 0; k < 200; ++k) f.w.conditioning.slope41[k] = k;
    ASSERT_EQ(EstimateLinear(f.w), 0);
    // Row 2 takes position 50 + (2 * 50) / 100 = 51, which is record index 20 + 51 = 71. Row 3
    // truncates 150 / 100 to the same sample, and row 4 moves on to 72.
    EXPECT_EQ(f.w.estimate.fitColumnSlope[2], 71.0);
    EXPECT_EQ(f.w.estimate.fitColumnSlope[3], 71.0);
    EXPECT_EQ(f.w.estimate.fitColumnSlope[4], 72.0);
}

// One change applied to an otherwise valid workspace, with the status expected afterwards;
// accepted edge cases use status 0.
struct RejectCase {
    const char* name;
    std::function<void(AnalysisWorkspace&)> change;
    int status;
};

TEST(EstimateLinear, AcceptsOrRejectsInputs) {
    const RejectCase cases[] = {
        {"window of exactly 101 samples", [](AnalysisWorkspace& w) { w.conditioning.troughIndex = 150; }, 0},
        {"window of 100 samples", [](AnalysisWorkspace& w) { w.conditioning.troughIndex = 149; }, -1},
        {"onset 0", [](AnalysisWorkspace& w) { w.conditioning.onsetIndex = 0; }, -1},
        {"onset -1", [](AnalysisWorkspace& w) { w.conditioning.onsetIndex = -1; }, -1},
        {"peak at the onset", [](AnalysisWorkspace& w) { w.conditioning.peakIndex = 50; }, -1},
        {"trough at the peak", [](AnalysisWorkspace& w) { w.conditioning.troughIndex = 100; }, -1},
        {"trough at sampleCount", [](AnalysisWorkspace& w) { w.conditioning.troughIndex = 600; }, -1},
        {"slope41 too short", [](AnalysisWorkspace& w) { w.conditioning.slope41Count = 100; }, -1},
        {"slope41 ends at the trough", [](AnalysisWorkspace& w) { w.conditioning.slope41Count = 450; }, -1},
        {"sampleRate 0", [](AnalysisWorkspace& w) { w.settings.sampleRate = 0.0; }, -1},
        {"chargeVoltage 0", [](AnalysisWorkspace& w) { w.settings.chargeVoltage = 0.0; }, -1},
        {"100 samples", [](AnalysisWorkspace& w) { w.settings.sampleCount = 100; }, -1},
        {"sourceCapacitance 0", [](AnalysisWorkspace& w) { w.settings.sourceCapacitance = 0.0; }, -1},
        {"sourceResistance 0", [](AnalysisWorkspace& w) { w.settings.sourceResistance = 0.0; }, -1},
        {"sampleCount beyond capacity", [](AnalysisWorkspace& w) { w.settings.sampleCount = MaxSamples + 1; }, 0},
    };
    for (const RejectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps changes from adding up. Onset 50 makes a trough of
        // 150 a window of 101 samples, the shortest accepted, and a slope count of 450 stops just
        // short of the trough at index 450.
        LinearFixture f(600, 50, 100, 450);
        c.change(f.w);
        const EstimateBlock& e = f.w.estimate;
        EXPECT_EQ(EstimateLinear(f.w), c.status);
        if (c.status == 0) {
            EXPECT_EQ(e.linearV0, 820.0);
            // The changes move indices without rebuilding the slopes, so the exact relation may no
            // longer hold and only finiteness is checked.
            EXPECT_TRUE(std::isfinite(e.linearL) && std::isfinite(e.linearR));
        } else {
            EXPECT_EQ(e.linearV0, -1.0);
            EXPECT_EQ(e.linearL, -1.0);
            EXPECT_EQ(e.linearR, -1.0);
            EXPECT_EQ(e.linearCx, -1.0);
        }
    }
}

// A successful run comes first, so the -1 values must replace real results and a caller cannot
// pick up stale ones.
TEST(EstimateLinear, FailureOverwritesAnEarlierEstimate) {
    LinearFixture f;
    ASSERT_EQ(EstimateLinear(f.w), 0);
    f.w.settings.sampleRate = 0.0;
    EXPECT_EQ(EstimateLinear(f.w), -1);
    EXPECT_EQ(f.w.estimate.linearL, -1.0);
    EXPECT_EQ(f.w.estimate.linearCx, -1.0);
}

// The Cx formula divides by the peak: 0 would make it undefined and -5 would make it negative. Cx
// becomes 0 instead, while the call still succeeds and V0 reports the peak as given.
TEST(EstimateLinear, NonPositivePeakGivesZeroCx) {
    for (double peak : {0.0, -5.0}) {
        SCOPED_TRACE(peak);
        LinearFixture f;
        f.w.conditioning.peakValue = peak;
        ASSERT_EQ(EstimateLinear(f.w), 0);
        EXPECT_EQ(f.w.estimate.linearV0, peak);
        EXPECT_EQ(f.w.estimate.linearCx, 0.0);
    }
}

// Status 0 therefore does not promise usable values. Every slope entry is 0 while the level after
// the peak is a constant 500 - 1000, so L multiplies an empty column and the determinant vanishes.
TEST(EstimateLinear, FlatRecordIsSingularButReportedDone) {
    // No slope between peak and trough: the regression cannot separate L from
    // R; the non-finite values are left for the later stages to reject.
    LinearFixture f;
    for (int k = 0; k < f.w.settings.sampleCount; ++k) {
        f.w.settings.samples[k] = 500.0;
        f.w.conditioning.slope41[k] = 0.0;
    }
    EXPECT_EQ(EstimateLinear(f.w), 0);
    EXPECT_FALSE(std::isfinite(f.w.estimate.linearL));
}

}  // namespace
}  // namespace coilfit
