/*
 * Checks the last stage of the analysis, which either reports an earlier estimate directly or runs
 * a simplex search from several starting points and keeps the best. The tests fill a workspace as
 * the earlier stages would, change a few inputs, call FinalStage and read the multi-start block.
 * Fit modes 0 and 1 take the direct path, and the other modes tried here search. Each start writes
 * its own slots and waveform slice, and the winner is then copied to the best fields. Marker
 * values placed in the buffers beforehand reveal which entries were written or copied.
 */
#include "estimation/final_stage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "estimation/simplex_search.h"
#include "model/discharge_model.h"

namespace coilfit {
namespace {

constexpr double Cs = 10e-9;
constexpr double R0 = SourceResistance;
constexpr double Rate = 200e6;
constexpr int Count = 3000;
constexpr int Discharge = 500;
constexpr int WindowStart = 520;
constexpr int Trough = 1800;
constexpr double Sentinel = -7.25;  // marks entries that must not be written

// The coil of every series; the three smoothed series differ in V0 only, so
// the fitted V0 shows which of them a search used.
constexpr double TrueL = 100e-6;
constexpr double TrueR = 0.5;
// The series lie 20 V apart while the fitted V0 is checked to 0.5 V or closer, so a search on the
// wrong series cannot pass.
constexpr double Smooth11V0 = 800.0;
constexpr double Smooth21V0 = 780.0;
constexpr double Smooth41V0 = 760.0;

// The waveforms of all starts share one flat array, MaxSamples entries per start, so slice 2
// begins at 2 * MaxSamples. The cast comes before the multiplication so that it is done in
// std::size_t and not in int.
double* Slice(MultiStartBlock& b, int k) { return b.startWaveforms + static_cast<std::size_t>(k) * MaxSamples; }

// A workspace as the earlier stages leave it for a noiseless record.
std::unique_ptr<AnalysisWorkspace> PreparedWorkspace() {
    auto w = std::make_unique<AnalysisWorkspace>();
    AnalysisSettings& s = w->settings;
    s.fitMode = 3;
    s.simplexIterationLimit = 500;
    s.volumeExponent = -10.0;
    s.decimationStep = 1;
    s.startCount = 1;
    s.sourceCapacitance = Cs;
    s.sourceResistance = R0;
    s.sampleRate = Rate;
    s.dischargeIndex = Discharge;
    s.chargeVoltage = 1000.0;
    s.sampleCount = Count;

    ConditioningBlock& c = w->conditioning;
    // Simulated with the same model that the fit uses and without noise, so a converged search can
    // recover V0, L and R almost exactly.
    SimulateDischarge(c.smooth11, Count, Discharge, Cs, R0, Smooth11V0, TrueL, TrueR, Rate);
    SimulateDischarge(c.smooth21, Count, Discharge, Cs, R0, Smooth21V0, TrueL, TrueR, Rate);
    SimulateDischarge(c.smooth41, Count, Discharge, Cs, R0, Smooth41V0, TrueL, TrueR, Rate);
    c.smooth11Count = c.smooth21Count = c.smooth41Count = Count;
    c.windowStart = WindowStart;
    c.troughIndex = Trough;

    WeightBlock& g = w->weight;
    g.steepEndIndex = 600;
    g.weightSum = 0.0;
    // Both ends are included, which makes 1800 - 520 + 1 = 1281 unit weights. A weight sum of zero
    // would make the searches refuse to run.
    for (int k = WindowStart; k <= Trough; ++k) {
        g.weights[k] = 1.0;
        g.weightSum += 1.0;
    }
    g.weightCount = Count;

    EstimateBlock& e = w->estimate;
    // The two estimates differ from each other and from the true coil, so a reported value can be
    // traced to its source. Their Cx values are rounded: 3.3e-9 against the 3.33e-9 that V0 = 750
    // implies, so an exact match means copying and not recomputing.
    e.linearV0 = 750.0, e.linearL = 93e-6, e.linearR = 0.7, e.linearCx = 3.3e-9;
    e.refinedV0 = 770.0, e.refinedL = 104e-6, e.refinedR = 0.47, e.refinedCx = 2.9e-9;
    std::fill(w->multiStart.bestWaveform, w->multiStart.bestWaveform + MaxSamples, Sentinel);
    return w;
}

// Counts the leading slots whose iteration count has left the reset value -1. A refused search
// reports 0 iterations and therefore still counts as run. The bound is tested before the slot is
// read.
int StartsRun(const MultiStartBlock& b) {
    int n = 0;
    while (n < MaxStarts && b.startIterations[n] != -1) ++n;
    return n;
}

// Exact comparison is intended, as the markers are stored and copied without arithmetic. An empty
// range gives true, and a NaN entry gives false.
bool EntriesAre(const double* first, const double* last, double value) {
    return std::all_of(first, last, [value](double v) { return v == value; });
}

TEST(FinalStageTest, DirectPathReportsAnEarlierEstimate) {
    struct Case {
        const char* name;
        int fitMode;
        double V0, L, R, Cx;
    };
    const Case cases[] = {
        {"linear", 0, 750.0, 93e-6, 0.7, 3.3e-9},
        {"refined", 1, 770.0, 104e-6, 0.47, 2.9e-9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = PreparedWorkspace();
        w->settings.fitMode = c.fitMode;
        // In a search this step would select smooth41, so it shows that the direct path ignores
        // the decimation step.
        w->settings.decimationStep = 6;  // smooth11 is still the measured series
        const int shorter = Count - 100;
        // A length that differs from the other two series, so the reported waveform count can be
        // traced to smooth11.
        w->conditioning.smooth11Count = shorter;
        EXPECT_EQ(FinalStage(*w), 0);

        const MultiStartBlock& b = w->multiStart;
        EXPECT_EQ(b.bestV0, c.V0);
        EXPECT_EQ(b.bestL, c.L);
        EXPECT_EQ(b.bestR, c.R);
        EXPECT_EQ(b.bestCx, c.Cx);
        EXPECT_EQ(b.bestIterations, 0);
        EXPECT_EQ(b.bestWaveformCount, shorter);

        // Starts out full of the marker, so comparing the whole buffer checks the simulated part
        // and also that nothing past the 2900 reported samples was written.
        std::vector<double> expected(MaxSamples, Sentinel);
        SimulateDischarge(expected.data(), shorter, Discharge, Cs, R0, c.V0, c.L, c.R, Rate);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.bestWaveform));
        double residual = -1.0;
        WeightedResidual(residual, w->conditioning.smooth11, expected.data(), w->weight.weights, WindowStart, Trough,
                         w->weight.weightSum);
        EXPECT_EQ(b.bestError, residual);
        // Guards against a trivial match: V0 is 50 V or 30 V away from the measured series, so a
        // residual near zero would mean that the wrong data were compared.
        EXPECT_GT(b.bestError, 1.0);

        // The multi-start block keeps its reset values.
        EXPECT_EQ(StartsRun(b), 0);
        for (int k = 0; k < MaxStarts; ++k) {
            EXPECT_EQ(b.startV0[k], -1.0);
            EXPECT_EQ(b.startError[k], -1.0);
            EXPECT_EQ(b.startWaveformCounts[k], 0);
        }
        EXPECT_TRUE(EntriesAre(b.startWaveforms, b.startWaveforms + MaxStarts * MaxSamples, 0.0));
    }
}

TEST(FinalStageTest, OtherFitModesRunTheSimplexSearch) {
    // Besides 2 and 3, values outside the usual range also lead to the search and not to an error.
    for (int fitMode : {2, 3, -1, 99}) {
        SCOPED_TRACE(fitMode);
        auto w = PreparedWorkspace();
        w->settings.fitMode = fitMode;
        FinalStage(*w);
        const MultiStartBlock& b = w->multiStart;
        EXPECT_EQ(StartsRun(b), 1);
        EXPECT_GT(b.bestIterations, 0);
        EXPECT_NEAR(b.bestV0, Smooth11V0, 0.1);
        EXPECT_NEAR(b.bestL, TrueL, TrueL * 1e-4);
        EXPECT_NEAR(b.bestR, TrueR, TrueR * 1e-2);
        EXPECT_EQ(b.bestCx, (1000.0 - b.bestV0) * Cs / b.bestV0);
        EXPECT_EQ(b.bestWaveformCount, Count);
        // With one start its slice is the winner. Just the first Count entries are copied, so the
        // marker survives behind them.
        EXPECT_TRUE(std::equal(b.bestWaveform, b.bestWaveform + Count, Slice(w->multiStart, 0)));
        EXPECT_TRUE(EntriesAre(b.bestWaveform + Count, b.bestWaveform + MaxSamples, Sentinel));
    }
}

// The exported mode fits only a window of at least 101 samples from
// windowStart to troughIndex; the other modes search whatever window is there.
TEST(FinalStageTest, ExportedModeRefusesAShortWindow) {
    struct Case {
        const char* name;
        int fitMode;
        int windowStart, troughIndex;
        // True when the search must return the refined estimate without iterating or writing a
        // waveform.
        bool refused;
    };
    // Both ends count, so windowStart + 99 spans 100 samples and + 100 spans 101. With INT_MAX and
    // INT_MIN the length does not fit in an int, and the window must still be recognised as too
    // short.
    const Case cases[] = {
        {"100 samples", 3, WindowStart, WindowStart + 99, true},
        {"101 samples", 3, WindowStart, WindowStart + 100, false},
        {"mode 2, 100 samples", 2, WindowStart, WindowStart + 99, false},
        {"trough before the window", 3, WindowStart, WindowStart - 1, true},
        {"extreme indices", 3, INT_MAX, INT_MIN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = PreparedWorkspace();
        w->settings.fitMode = c.fitMode;
        w->settings.startCount = 2;
        w->conditioning.windowStart = c.windowStart;
        w->conditioning.troughIndex = c.troughIndex;
        w->weight.steepEndIndex = WindowStart + 80;
        // Slice 0 holds 5 and slice 1 holds 6, so an untouched slice can be told from a written
        // one and from its neighbour.
        for (int k = 0; k < 2; ++k) std::fill(Slice(w->multiStart, k), Slice(w->multiStart, k) + MaxSamples, k + 5.0);
        FinalStage(*w);
        const EstimateBlock& e = w->estimate;
        const MultiStartBlock& b = w->multiStart;
        for (int k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            // Set for refused starts too: the count describes the measured series and does not
            // prove that a waveform was written.
            EXPECT_EQ(b.startWaveformCounts[k], Count);
            if (!c.refused) {
                EXPECT_GT(b.startIterations[k], 0);
                continue;
            }
            EXPECT_EQ(b.startV0[k], e.refinedV0);
            EXPECT_EQ(b.startL[k], e.refinedL);
            EXPECT_EQ(b.startR[k], e.refinedR);
            EXPECT_EQ(b.startCx[k], 0.0);
            EXPECT_EQ(b.startError[k], 0.0);
            EXPECT_EQ(b.startIterations[k], 0);
            EXPECT_TRUE(EntriesAre(Slice(w->multiStart, k), Slice(w->multiStart, k) + MaxSamples, k + 5.0));
        }
        if (c.refused) {
            EXPECT_EQ(b.bestL, e.refinedL);
            EXPECT_EQ(b.bestIterations, 0);
            // Both refused starts have error 0, so the first one wins and its marker 5 is copied
            // as if it were a waveform.
            EXPECT_TRUE(EntriesAre(b.bestWaveform, b.bestWaveform + Count, 5.0));
        }
    }
}

TEST(FinalStageTest, StartCountIsClampedToTheStartSlots) {
    struct Case {
        int startCount;
        int starts;
    };
    // Counts below 1 still run one start, and counts above 8 run 8, which is the number of slots.
    const Case cases[] = {{-1, 1}, {0, 1}, {1, 1}, {3, 3}, {8, 8}, {9, 8}, {1000, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.startCount);
        auto w = PreparedWorkspace();
        w->settings.startCount = c.startCount;
        w->settings.simplexIterationLimit = 40;
        FinalStage(*w);
        const MultiStartBlock& b = w->multiStart;
        EXPECT_EQ(StartsRun(b), c.starts);
        for (int k = 0; k < MaxStarts; ++k) EXPECT_EQ(b.startWaveformCounts[k], k < c.starts ? Count : 0);

        // The first start of smallest error is the result, waveform included.
        int best = 0;
        for (int k = 1; k < c.starts; ++k) {
            // The strict comparison keeps the lower index on a tie, which is the rule that
            // FinalStage has to follow.
            if (b.startError[k] < b.startError[best]) best = k;
        }
        EXPECT_EQ(b.bestError, b.startError[best]);
        EXPECT_EQ(b.bestV0, b.startV0[best]);
        EXPECT_EQ(b.bestIterations, b.startIterations[best]);
        EXPECT_TRUE(std::equal(b.bestWaveform, b.bestWaveform + Count, Slice(w->multiStart, best)));
    }
}

// Plain equality fails for NaN against NaN, which is the expected outcome when the weights are
// NaN.
bool SameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Start k is one search from the refined estimate with row k of the
// multipliers and the fixed coefficients 0.8, 0.5, 0.5 and step limits 32.5.
TEST(FinalStageTest, EachStartIsOneSearchFromTheRefinedEstimate) {
    struct Case {
        const char* name;
        // NaN comparisons are false, so no trial point is accepted as better. This drives the
        // search through steps that an ordinary fit may seldom take.
        bool nanWeights;  // every error NaN: each step contracts and then shrinks
    };
    const Case cases[] = {{"ordinary fit", false}, {"shrinking", true}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        auto w = PreparedWorkspace();
        w->settings.startCount = 3;
        // Steps 3 to 5 select smooth21, so the reference call below has to use that series
        // together with its own count.
        w->settings.decimationStep = 4;  // fits smooth21
        w->settings.volumeExponent = -7.5;
        if (row.nanWeights) std::fill(w->weight.weights, w->weight.weights + MaxSamples, std::nan(""));
        FinalStage(*w);
        const AnalysisSettings& s = w->settings;
        const ConditioningBlock& c = w->conditioning;
        const EstimateBlock& e = w->estimate;
        MultiStartBlock& b = w->multiStart;
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            double V0 = 0, L = 0, R = 0, Cx = 0, error = 0;
            int iterations = 0;
            // Zero matches what an unused slice holds in a new workspace, so the full-length
            // comparison also covers the entries that the search does not write.
            std::vector<double> waveform(MaxSamples, 0.0);
            const auto& m = StartMultipliers[k];
            // The reference call must receive the same arguments as FinalStage passes. The results
            // are compared exactly, so a changed coefficient or a swapped argument shows up even
            // if the fit would still converge.
            SimplexFit(V0, L, R, Cx, error, iterations, waveform.data(), c.smooth21, w->weight.weights,
                       c.smooth21Count, s.dischargeIndex, c.windowStart, w->weight.steepEndIndex, c.troughIndex,
                       s.decimationStep, s.simplexIterationLimit, w->weight.weightSum, s.sampleRate, s.chargeVoltage,
                       s.sourceCapacitance, s.sourceResistance, e.refinedV0, e.refinedL, e.refinedR, m[0], m[1],
                       m[2], 0.8, 0.5, 0.5, 32.5, 32.5, 32.5, s.volumeExponent);
            EXPECT_EQ(b.startV0[k], V0);
            EXPECT_EQ(b.startL[k], L);
            EXPECT_EQ(b.startR[k], R);
            EXPECT_EQ(b.startCx[k], Cx);
            EXPECT_TRUE(SameValue(b.startError[k], error)) << b.startError[k] << " vs " << error;
            EXPECT_EQ(b.startIterations[k], iterations);
            // Makes sure that the agreement covers a real run of steps and not two searches that
            // both stopped at once.
            EXPECT_GT(iterations, 10);
            EXPECT_TRUE(std::equal(waveform.begin(), waveform.end(), Slice(b, k)));
        }
    }
}

TEST(FinalStageTest, DecimationStepChoosesTheMeasuredSeries) {
    struct Case {
        int decimationStep;
        double V0;  // of the series that is fitted
    };
    // The cases sit on the limits: up to 2 uses smooth11, 3 to 5 smooth21, 6 to 50 smooth41, and
    // from 51 on smooth11 again.
    const Case cases[] = {{-4, Smooth11V0}, {0, Smooth11V0},  {2, Smooth11V0},  {3, Smooth21V0},
                          {5, Smooth21V0},  {6, Smooth41V0},  {50, Smooth41V0}, {51, Smooth11V0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.decimationStep);
        auto w = PreparedWorkspace();
        w->settings.decimationStep = c.decimationStep;
        FinalStage(*w);
        EXPECT_NEAR(w->multiStart.bestV0, c.V0, 0.5);
    }
}

TEST(FinalStageTest, WaveformCountFollowsSmooth11WhicheverSeriesIsFitted) {
    auto w = PreparedWorkspace();
    w->settings.decimationStep = 6;
    const int shorter = Count - 500;
    // The fitted series has 2500 samples while smooth11 keeps 3000, so the simulated length and
    // the reported length come apart.
    w->conditioning.smooth41Count = shorter;  // the fit simulates only these
    std::fill(Slice(w->multiStart, 0), Slice(w->multiStart, 0) + MaxSamples, 5.0);
    FinalStage(*w);
    const MultiStartBlock& b = w->multiStart;
    EXPECT_EQ(b.startWaveformCounts[0], Count);
    EXPECT_EQ(b.bestWaveformCount, Count);
    EXPECT_NEAR(b.bestV0, Smooth41V0, 0.5);
    EXPECT_TRUE(std::equal(b.bestWaveform, b.bestWaveform + Count, Slice(w->multiStart, 0)));
    // Entries 2500 to 2999 were not simulated but lie within the reported count, so the copy
    // brings along what the slice held before, here the marker 5.
    EXPECT_TRUE(EntriesAre(b.bestWaveform + shorter, b.bestWaveform + Count, 5.0));
    EXPECT_TRUE(EntriesAre(b.bestWaveform + Count, b.bestWaveform + MaxSamples, Sentinel));
}

// Refused searches all report error 0: the first start stays the result and
// brings its own (unwritten) waveform slice along.
TEST(FinalStageTest, EqualErrorsKeepTheEarlierStart) {
    auto w = PreparedWorkspace();
    w->settings.startCount = MaxStarts;
    // A zero weight sum makes each search refuse, which produces the equal errors that this test
    // needs.
    w->weight.weightSum = 0.0;
    for (int k = 0; k < MaxStarts; ++k) std::fill(Slice(w->multiStart, k), Slice(w->multiStart, k) + MaxSamples, k + 1.0);
    FinalStage(*w);
    const MultiStartBlock& b = w->multiStart;
    EXPECT_EQ(b.bestV0, w->estimate.refinedV0);
    EXPECT_EQ(b.bestL, w->estimate.refinedL);
    EXPECT_EQ(b.bestR, w->estimate.refinedR);
    EXPECT_EQ(b.bestCx, 0.0);
    EXPECT_EQ(b.bestError, 0.0);
    EXPECT_EQ(b.bestIterations, 0);
    EXPECT_EQ(b.bestWaveformCount, Count);
    // Slice k holds k + 1, so 1 identifies the first start. If a later start could win a tie, a
    // larger marker would appear here.
    EXPECT_TRUE(EntriesAre(b.bestWaveform, b.bestWaveform + Count, 1.0));
    EXPECT_TRUE(EntriesAre(b.bestWaveform + Count, b.bestWaveform + MaxSamples, Sentinel));
}

// Counts beyond the buffers' capacity, or negative, never lead outside them.
TEST(FinalStageTest, CountsAreKeptWithinTheBuffers) {
    struct Case {
        const char* name;
        int fitMode;
        int smooth11Count;
        // The count after limiting it to the range from 0 to MaxSamples.
        int reported;
    };
    const Case cases[] = {
        {"direct, too long", 1, MaxSamples + 100, MaxSamples},
        {"direct, negative", 1, -5, 0},
        {"search, too long", 3, MaxSamples + 100, MaxSamples},
        {"search, negative", 3, -5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = PreparedWorkspace();
        w->settings.fitMode = c.fitMode;
        // A short search is enough, because the reported length does not depend on how well the
        // fit converges.
        w->settings.simplexIterationLimit = 20;
        w->conditioning.smooth11Count = c.smooth11Count;
        FinalStage(*w);
        EXPECT_EQ(w->multiStart.bestWaveformCount, c.reported);
    }
}

}  // namespace
}  // namespace coilfit
