/*
 * Checks a five-point minimum finder and the refinement of V0, L and R that moves one quantity at
 * a time. The finder is tried on hand-made scores; after that, single rounds and full refinements
 * run on workspaces built by two fixtures. One fixture makes all scores equal, so the path of the
 * search follows from the bracket arithmetic alone, while the other holds a simulated discharge
 * with a real minimum. Linear values go in through the workspace, and refined values come back
 * there beside a returned status. The last test runs the whole analysis and compares the fit error
 * before and after refinement.
 */
#include "estimation/coordinate_refinement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "conditioning/run_analysis.h"
#include "model/fit_error.h"
#include "support/synthetic_record.h"

namespace coilfit {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// ---- ParabolicMinimum -------------------------------------------------------

struct ParabolaCase {
    const char* name;
    double y[5];
    double expected;
    // Zero demands the exact value, which suits results that are a candidate or a whole-number
    // vertex. The vertex 2.3 has no exact double, so its case allows for rounding.
    double tolerance;
};

// The end points are considered before the fit: x0 wins if its score is no larger than the others,
// then x4 on the same terms. Otherwise the vertex of the parabola fitted to all five points is
// returned, limited to x0..x4. NaN compares false with everything, so a NaN score cannot win at an
// end, and a NaN vertex ends up at x4.
TEST(ParabolicMinimum, VertexEndsAndClamps) {
    // The fit is least squares. With u = x - 3 its curvature is (5*sum(u*u*y) - 10*sum(y)) / 70
    // and its slope sum(u*y) / 10. For the scores 1, 0, 0, 3, 1 that gives 5/70 and 0.3, so the
    // vertex is at u = -0.3 / (2/14) = -2.1, which is x = 0.9 and is limited to 1.
    const ParabolaCase cases[] = {
        {"upward parabola, vertex inside", {4, 1, 0, 1, 4}, 3.0, 0.0},
        {"vertex 0.9 below x0 is clamped", {1, 0, 0, 3, 1}, 1.0, 0.0},
        {"downward fit, vertex 6.5 clamped to x4", {1, 0, 0, 5, 1}, 5.0, 0.0},
        {"downward fit, its vertex 2.3 returned", {9, 0, 9, 9, 1}, 2.3, 1e-12},
        {"x4 ties the inner minimum and wins", {5, 3, 3, 4, 3}, 5.0, 0.0},
        {"five equal scores: the low end", {7, 7, 7, 7, 7}, 1.0, 0.0},
        {"both ends smallest: the low end", {0, 1, 2, 1, 0}, 1.0, 0.0},
        {"x0 ties an inner point and wins", {0, 0, 1, 2, 3}, 1.0, 0.0},
        // Da = 0 exactly: -Db / 0 gives -inf, +inf or NaN.
        {"flat fit rising: -inf to x0", {1, 0, 1, 2, 1}, 1.0, 0.0},
        {"flat fit falling: +inf to x4", {1, 2, 1, 0, 1}, 5.0, 0.0},
        {"flat symmetric fit: NaN to x4", {0.5, 0, 1, 0, 0.5}, 5.0, 0.0},
        // Non-finite scores.
        {"NaN inner score poisons the fit", {1, NaN, 0, 1, 2}, 5.0, 0.0},
        {"NaN y0 never wins", {NaN, 1, 0, 1, 4}, 5.0, 0.0},
        {"-inf at x0", {-Inf, 0, 1, 2, 3}, 1.0, 0.0},
        {"-inf at x4", {3, 2, 1, 0, -Inf}, 5.0, 0.0},
        {"+inf score makes the fit NaN", {Inf, 1, 0, 1, 4}, 5.0, 0.0},
    };
    for (const ParabolaCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The candidates are 1 to 5, so an expected 1.0 means x0 and 5.0 means x4.
        const double v = ParabolicMinimum(1, 2, 3, 4, 5, c.y[0], c.y[1], c.y[2], c.y[3], c.y[4]);
        // A NaN result fails here even though no case expects one, because the difference is then
        // NaN and not within any tolerance.
        EXPECT_NEAR(v, c.expected, c.tolerance);
    }
}

TEST(ParabolicMinimum, UnequalSpacingUsesTheXValuesAsGiven) {
    // y = (x - 3)^2 on geometric candidates: the fit is exact, so the vertex is 3.
    const double x[5] = {1.0, 1.5, 2.25, 3.375, 5.0625};
    double y[5];
    // The scores are 4, 2.25, 0.5625, 0.140625 and about 4.25. The smallest is an inner one, so
    // the result has to come from the fit and not from an end point.
    for (int k = 0; k < 5; ++k) y[k] = (x[k] - 3.0) * (x[k] - 3.0);
    EXPECT_NEAR(ParabolicMinimum(x[0], x[1], x[2], x[3], x[4], y[0], y[1], y[2], y[3], y[4]), 3.0, 1e-12);
}

// ---- RefineCoordinates --------------------------------------------------------

constexpr double ChargeVoltage = 1000.0;
constexpr double SourceCapacitance = 1e-8;

// Charge conservation: the charge ChargeVoltage * SourceCapacitance is spread over both
// capacitances at V0. For V0 = 500 this gives 500 * 1e-8 / 500 = 1e-8. Callers compare with
// EXPECT_EQ, so the order of the operations matters down to the last bit.
double ChargeSharedCx(double V0) { return ((ChargeVoltage - V0) * SourceCapacitance) / V0; }

// A workspace whose fit error rejects every candidate (weightSum <= 0), so all
// five scores of every sweep are equal and each sweep moves to its low end.
struct FlatScoreFixture {
    AnalysisWorkspace w;
    // Apart from the weight sum, the values here must pass the input guards of RefineCoordinates;
    // otherwise it would return early with the linear copies and the bracket arithmetic would go
    // untested.
    FlatScoreFixture() {
        AnalysisSettings& s = w.settings;
        s.fitMode = 3;
        s.refineRounds = 1;
        s.chargeVoltage = ChargeVoltage;
        s.sampleRate = 2e8;
        s.sourceCapacitance = SourceCapacitance;
        s.sourceResistance = SourceResistance;
        s.dischargeIndex = 500;
        w.conditioning.smooth11Count = 4000;
        w.conditioning.windowStart = 600;
        w.conditioning.troughIndex = 1500;
        w.weight.weightSum = -1.0;
        EstimateBlock& e = w.estimate;
        e.linearV0 = 500.0;
        e.linearL = 0.001;
        e.linearR = 2.0;
        e.linearCx = 123.0;  // deliberately not the charge-shared value
    }
    const EstimateBlock& Estimate() const { return w.estimate; }
};

// With equal scores x0 wins each sweep, so a quantity moves to its value divided by its factor.
// Landing on an end of the bracket then multiplies the factor by 1.2, which widens the next
// search.
TEST(RefineRound, EqualScoresMoveEveryQuantityToItsLowEndAndWiden) {
    FlatScoreFixture f;
    RefinementState state = StartRefinement(f.w);
    EXPECT_EQ(state.factorV0, 1.1);
    EXPECT_EQ(state.factorL, 1.6);
    EXPECT_EQ(state.factorR, 1.6);

    RefineRound(f.w, state);
    EXPECT_DOUBLE_EQ(state.V0, 500.0 / 1.1);
    // 0.001 / 1.6 = 0.000625 for L and 2 / 1.6 = 1.25 for R. The factors follow as 1.1 * 1.2 =
    // 1.32 and 1.6 * 1.2 = 1.92.
    EXPECT_DOUBLE_EQ(state.L, 0.000625);
    EXPECT_DOUBLE_EQ(state.R, 1.25);
    EXPECT_DOUBLE_EQ(state.factorV0, 1.32);
    EXPECT_DOUBLE_EQ(state.factorL, 1.92);
    EXPECT_DOUBLE_EQ(state.factorR, 1.92);

    // The second round divides by the widened factors.
    RefineRound(f.w, state);
    // V0 goes 500, 454.5, 344.4: the second division uses 1.32, not the starting 1.1. A factor
    // that stayed fixed would give about 413.2.
    EXPECT_DOUBLE_EQ(state.V0, 500.0 / 1.1 / 1.32);
    EXPECT_DOUBLE_EQ(state.L, 0.000625 / 1.92);
    EXPECT_DOUBLE_EQ(state.factorL, 1.92 * 1.2);
}

// The low end of V0 may not exceed 99% of the charge voltage, which leaves a bracket of nonzero
// width below the cap, and no low end may drop under Epsilon. A NaN bound is replaced by its
// limit, so it does not spread into the candidates.
TEST(RefineRound, BracketClamps) {
    struct ClampCase {
        const char* name;
        double V0, L;
        double expectedV0, expectedL;
    };
    const ClampCase cases[] = {
        // lo = 1200 / 1.1 is above 0.99 Vc, so the low end is 990.
        {"V0 above the charge voltage", 1200.0, 0.001, 0.99 * ChargeVoltage, 0.001 / 1.6},
        {"vanishing values floor at eps", 1e-20, 1e-30, Epsilon, Epsilon},
        {"NaN bounds are replaced", NaN, NaN, 0.99 * ChargeVoltage, Epsilon},
    };
    for (const ClampCase& c : cases) {
        SCOPED_TRACE(c.name);
        FlatScoreFixture f;
        RefinementState state = StartRefinement(f.w);
        // The values are set after StartRefinement so that they reach the round directly. As
        // linear estimates, vanishing ones would be turned away by RefineCoordinates before any
        // sweep.
        state.V0 = c.V0;
        state.L = c.L;
        RefineRound(f.w, state);
        EXPECT_EQ(state.V0, c.expectedV0);
        EXPECT_DOUBLE_EQ(state.L, c.expectedL);
    }
}

TEST(RefineCoordinates, OneFlatRoundWritesTheLowEndsAndTheirCx) {
    FlatScoreFixture f;
    // Status 0 means that the refinement ran or was not needed; the values below tell the two
    // apart, since a skipped run would leave 500, 0.001 and 2.
    EXPECT_EQ(RefineCoordinates(f.w), 0);
    const EstimateBlock& e = f.Estimate();
    EXPECT_DOUBLE_EQ(e.refinedV0, 500.0 / 1.1);
    EXPECT_DOUBLE_EQ(e.refinedL, 0.000625);
    EXPECT_DOUBLE_EQ(e.refinedR, 1.25);
    EXPECT_EQ(e.refinedCx, ChargeSharedCx(e.refinedV0));
}

TEST(RefineCoordinates, ZeroRoundsCopyTheLinearPointAndRecomputeCx) {
    // A negative round count behaves like zero. Cx is still recomputed, giving 1e-8 for V0 = 500
    // in place of the stored 123, unlike in the modes that skip the refinement.
    for (int rounds : {0, -3}) {
        SCOPED_TRACE(rounds);
        FlatScoreFixture f;
        f.w.settings.refineRounds = rounds;
        EXPECT_EQ(RefineCoordinates(f.w), 0);
        const EstimateBlock& e = f.Estimate();
        EXPECT_EQ(e.refinedV0, 500.0);
        EXPECT_EQ(e.refinedL, 0.001);
        EXPECT_EQ(e.refinedR, 2.0);
        EXPECT_EQ(e.refinedCx, ChargeSharedCx(500.0));
    }
}

TEST(RefineCoordinates, ModesThatSkipTheRefinementCopyEverything) {
    // With equal scores any sweep would move the point, so an unchanged point
    // shows that nothing was evaluated.
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        FlatScoreFixture f;
        f.w.settings.fitMode = mode;
        f.w.settings.refineRounds = 20;
        EXPECT_EQ(RefineCoordinates(f.w), 0);
        const EstimateBlock& e = f.Estimate();
        EXPECT_EQ(e.refinedV0, 500.0);
        EXPECT_EQ(e.refinedL, 0.001);
        EXPECT_EQ(e.refinedR, 2.0);
        // 123 does not agree with V0 = 500, so finding it here proves that Cx was copied and not
        // derived again.
        EXPECT_EQ(e.refinedCx, 123.0);
    }
}

struct GuardCase {
    const char* name;
    std::function<void(AnalysisWorkspace&)> change;
    // Expected return value: 0 when the linear estimate itself is unusable, -1 when a setting or
    // the measured series is. The refined values are plain copies in both situations.
    int status;
};

TEST(RefineCoordinates, UnusableInputsLeaveTheLinearCopies) {
    // An estimate has to be greater than Epsilon to be refined; the linear L case sits exactly on
    // that limit and is refused.
    const GuardCase cases[] = {
        {"failed linear estimate",
         [](AnalysisWorkspace& w) {
             w.estimate.linearV0 = w.estimate.linearL = w.estimate.linearR = w.estimate.linearCx = -1.0;
         },
         0},
        {"vanishing linear L", [](AnalysisWorkspace& w) { w.estimate.linearL = Epsilon; }, 0},
        {"vanishing linear R", [](AnalysisWorkspace& w) { w.estimate.linearR = 0.0; }, 0},
        {"vanishing linear V0", [](AnalysisWorkspace& w) { w.estimate.linearV0 = 1e-17; }, 0},
        {"sampleRate 0", [](AnalysisWorkspace& w) { w.settings.sampleRate = 0.0; }, -1},
        {"chargeVoltage 0", [](AnalysisWorkspace& w) { w.settings.chargeVoltage = 0.0; }, -1},
        {"smooth11 of 100 samples", [](AnalysisWorkspace& w) { w.conditioning.smooth11Count = 100; }, -1},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        FlatScoreFixture f;
        c.change(f.w);
        EXPECT_EQ(RefineCoordinates(f.w), c.status);
        const EstimateBlock& e = f.Estimate();
        // The comparison is with the estimate as changed by the case, so a failed estimate of -1
        // must come through as -1 in all four refined values.
        EXPECT_EQ(e.refinedV0, e.linearV0);
        EXPECT_EQ(e.refinedL, e.linearL);
        EXPECT_EQ(e.refinedR, e.linearR);
        EXPECT_EQ(e.refinedCx, e.linearCx);
    }
}

TEST(RefineCoordinates, MeasuredSeriesOfExactly101SamplesIsUsed) {
    FlatScoreFixture f;
    // The smallest accepted length; the guard cases above show that 100 samples are refused with
    // -1. The moved V0 confirms that a sweep really ran.
    f.w.conditioning.smooth11Count = 101;
    EXPECT_EQ(RefineCoordinates(f.w), 0);
    EXPECT_DOUBLE_EQ(f.Estimate().refinedV0, 500.0 / 1.1);
}

TEST(RefineCoordinates, V0DrivenDownToEpsilonGivesZeroCx) {
    FlatScoreFixture f;
    // Small, yet above Epsilon, so the guard lets it pass. The division by growing factors then
    // reaches the floor well within 20 rounds.
    f.w.estimate.linearV0 = 1e-14;
    f.w.settings.refineRounds = 20;
    EXPECT_EQ(RefineCoordinates(f.w), 0);
    EXPECT_EQ(f.Estimate().refinedV0, Epsilon);
    // The charge-sharing formula would divide by a vanishing V0 and give a huge capacitance, so a
    // V0 at the floor reports zero instead.
    EXPECT_EQ(f.Estimate().refinedCx, 0.0);
}

// A workspace that measures a clean simulated discharge of `setup` with unit
// weights over the window, starting the refinement at `start`.
struct RecordFixture {
    AnalysisWorkspace w;
    // The record goes into smooth11 without smoothing, and the source values come from the setup,
    // so the model can match the data exactly at the true V0, L and R.
    RecordFixture(const testing::RecordSetup& setup, double startV0, double startL, double startR) {
        AnalysisSettings& s = w.settings;
        s.fitMode = 3;
        s.refineRounds = 20;
        s.chargeVoltage = ChargeVoltage;
        s.sampleRate = setup.sampleRate;
        s.sourceCapacitance = setup.sourceCapacitance;
        s.sourceResistance = setup.sourceResistance;
        s.dischargeIndex = setup.dischargeIndex;
        const std::vector<double> record = testing::MakeRecord(setup);
        ConditioningBlock& c = w.conditioning;
        for (int k = 0; k < setup.count; ++k) c.smooth11[k] = record[k];
        c.smooth11Count = setup.count;
        c.windowStart = setup.dischargeIndex + 50;
        c.troughIndex = setup.dischargeIndex + 1000;
        double sum = 0.0;
        // Both ends of the window count: +50 to +1000 is 951 samples. The weight sum must match
        // these weights, so it is accumulated in the same loop.
        for (int k = c.windowStart; k <= c.troughIndex; ++k) {
            w.weight.weights[k] = 1.0;
            sum += 1.0;
        }
        w.weight.weightSum = sum;
        w.estimate.linearV0 = startV0;
        w.estimate.linearL = startL;
        w.estimate.linearR = startR;
    }
    // Scores any point with the workspace's own series, weights and window, so errors before and
    // after the refinement can be compared directly.
    double Error(double V0, double L, double R) const {
        const AnalysisSettings& s = w.settings;
        const ConditioningBlock& c = w.conditioning;
        double error = 0.0;
        EvaluateFitError(error, c.smooth11, w.weight.weights, c.smooth11Count, c.windowStart, c.troughIndex,
                         s.decimationStep, s.dischargeIndex, w.weight.weightSum, s.sourceCapacitance,
                         s.sourceResistance, V0, L, R, s.sampleRate);
        return error;
    }
};

TEST(RefineCoordinates, ImprovesAStartOnACleanRecord) {
    // V0 well below the charge voltage, so its bracket is never capped. The
    // sweeps bring V0 and L from 5% and 10% off to within 2%; R, small next to
    // the 12 ohm source, is left loosely determined and is not checked here.
    testing::RecordSetup setup;
    setup.V0 = 800.0;
    RecordFixture f(setup, 760.0, 90e-6, 0.7);
    ASSERT_EQ(RefineCoordinates(f.w), 0);
    const EstimateBlock& e = f.w.estimate;
    EXPECT_NEAR(e.refinedV0, setup.V0, setup.V0 * 2e-2);
    EXPECT_NEAR(e.refinedL, setup.L, setup.L * 2e-2);
    EXPECT_GT(e.refinedR, 0.0);
    EXPECT_EQ(e.refinedCx, ChargeSharedCx(e.refinedV0));
    // R is not checked against its true value, but the combined error must fall to under 1% of
    // that at the start, which ties the three results together.
    EXPECT_LT(f.Error(e.refinedV0, e.refinedL, e.refinedR), 1e-2 * f.Error(760.0, 90e-6, 0.7));
}

TEST(RefineCoordinates, BestV0AboveTheChargeVoltageSettlesOnIt) {
    testing::RecordSetup setup;
    setup.V0 = 1100.0;  // more than the source was charged to
    RecordFixture f(setup, 950.0, setup.L, setup.R);
    // The first bracket would reach 950 * 1.1 = 1045 and is cut to 1000. The error still falls
    // towards 1100 there, so the upper end wins and remains the best candidate in the later
    // rounds.
    RefinementState state = StartRefinement(f.w);
    double factor = state.factorV0;
    for (int round = 0; round < 5; ++round) {
        RefineRound(f.w, state);
        // Multiplied step by step, not with a power, so that the rounding agrees with the factor
        // in the state and EXPECT_EQ can hold.
        factor = factor * 1.2;
        EXPECT_EQ(state.V0, ChargeVoltage) << round;
        EXPECT_EQ(state.factorV0, factor) << round;  // widened every round, never shrunk
    }
    ASSERT_EQ(RefineCoordinates(f.w), 0);
    EXPECT_EQ(f.w.estimate.refinedV0, ChargeVoltage);
    // At V0 equal to the charge voltage no charge has been shared, so the formula gives exactly
    // zero.
    EXPECT_EQ(f.w.estimate.refinedCx, 0.0);
}

// The whole chain up to the refinement on the typical record: 100 uH,
// 0.5 ohm, 1000 V shared with a 100 pF load, 200 MHz, 0.5 V noise.
TEST(RefineCoordinates, ImprovesTheLinearEstimateOfAnAnalysedRecord) {
    testing::RecordSetup setup;
    setup.V0 = testing::ChargeSharedVoltage(ChargeVoltage, setup.sourceCapacitance, 100e-12);
    setup.noiseRms = 0.5;
    const std::vector<double> record = testing::MakeRecord(setup);
    AnalysisWorkspace w;
    RunAnalysis(w, setup.dischargeIndex, 0, 0, 0, 5, 0, 0, 0, 0, ChargeVoltage, 1.0, 1.0, 10, record.data(),
                setup.count, 10.0);
    const EstimateBlock& e = w.estimate;
    const ConditioningBlock& c = w.conditioning;
    // Both estimates are scored against the same conditioned series and weights that the analysis
    // produced, so the ratio checked at the end reflects the estimates alone.
    auto error = [&](double V0, double L, double R) {
        double result = 0.0;
        EvaluateFitError(result, c.smooth11, w.weight.weights, c.smooth11Count, c.windowStart, c.troughIndex, 1,
                         setup.dischargeIndex, w.weight.weightSum, setup.sourceCapacitance, setup.sourceResistance,
                         V0, L, R, setup.sampleRate);
        return result;
    };

    // The regression finds L roughly; its R also absorbs the drop from the
    // charge voltage to V0 and comes out several times too high.
    EXPECT_NEAR(e.linearL, setup.L, setup.L * 0.15);
    EXPECT_GT(e.linearR, 0.0);
    EXPECT_LT(e.linearR, 5.0);
    // The refinement fixes L closely and most of R; V0 stays within its bracket.
    EXPECT_NEAR(e.refinedL, setup.L, setup.L * 1e-2);
    EXPECT_GT(e.refinedR, 0.0);
    EXPECT_LT(e.refinedR, 2.0);
    // The upper end of the V0 bracket is capped here, so noise cannot push the result above the
    // charge voltage.
    EXPECT_LE(e.refinedV0, ChargeVoltage);
    EXPECT_LT(error(e.refinedV0, e.refinedL, e.refinedR), 1e-3 * error(e.linearV0, e.linearL, e.linearR));
}

}  // namespace
}  // namespace coilfit
