#include "estimation/simplex_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "model/discharge_model.h"
#include "model/fit_error.h"

namespace coilfit {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Untouched = -7.25;  // prefill of outputs that must keep their value

// Circuit of every search below.
constexpr double Cs = 10e-9;
constexpr double R0 = SourceResistance;
constexpr double Rate = 200e6;
constexpr double ChargeVoltage = 1000.0;

// True coil and record layout of the synthetic measured series.
constexpr double TrueV0 = 800.0;
constexpr double TrueL = 100e-6;
constexpr double TrueR = 0.5;
constexpr int Count = 3000;
constexpr int Discharge = 500;
constexpr int WindowStart = 520;
constexpr int SteepEnd = 600;
constexpr int Trough = 1800;

// Every argument of SimplexFit, valid by default: the true coil's own waveform
// as the measured series, a start 5-10% off, and the coefficients of a real run.
struct Search {
    std::vector<double> measured;
    std::vector<double> weights;
    int measuredCount = Count;
    int dischargeIndex = Discharge;
    int windowStart = WindowStart;
    int steepEndIndex = SteepEnd;
    int troughIndex = Trough;
    int decimationStep = 1;
    int iterationLimit = 500;
    double weightSum = 0.0;
    double sampleRate = Rate;
    double chargeVoltage = ChargeVoltage;
    double sourceCapacitance = Cs;
    double sourceResistance = R0;
    double initialV0 = 760.0, initialL = 108e-6, initialR = 0.46;
    double multiplierV0 = 1.051, multiplierL = 0.9, multiplierR = 1.08;
    double reflection = 0.8, contraction = 0.5, shrink = 0.5;
    double stepLimitV0 = 32.5, stepLimitL = 32.5, stepLimitR = 32.5;
    double volumeExponent = -10.0;

    Search() : measured(Count), weights(Count, 0.0) {
        SimulateDischarge(measured.data(), Count, Discharge, Cs, R0, TrueV0, TrueL, TrueR, Rate);
        // Weights grow with the square of the position in the window.
        for (int k = WindowStart; k <= Trough; ++k) {
            const double position = static_cast<double>(k - WindowStart + 1);
            weights[k] = position * position;
            weightSum += weights[k];
        }
    }
};

struct Result {
    double V0 = Untouched, L = Untouched, R = Untouched, Cx = Untouched, error = Untouched;
    int iterations = -99;
    SearchStatus status = SearchStatus::NotRun;
    std::vector<double> waveform = std::vector<double>(Count, Untouched);
};

Result RunSearch(const Search& s) {
    Result r;
    r.status = SimplexFit(r.V0, r.L, r.R, r.Cx, r.error, r.iterations, r.waveform.data(), s.measured.data(), s.weights.data(),
               s.measuredCount, s.dischargeIndex, s.windowStart, s.steepEndIndex, s.troughIndex, s.decimationStep,
               s.iterationLimit, s.weightSum, s.sampleRate, s.chargeVoltage, s.sourceCapacitance,
               s.sourceResistance, s.initialV0, s.initialL, s.initialR, s.multiplierV0, s.multiplierL,
               s.multiplierR, s.reflection, s.contraction, s.shrink, s.stepLimitV0, s.stepLimitL, s.stepLimitR,
               s.volumeExponent);
    return r;
}

double Residual(const Search& s, const std::vector<double>& waveform) {
    double result = -1.0;
    WeightedResidual(result, s.measured.data(), waveform.data(), s.weights.data(), s.windowStart, s.troughIndex,
                     s.weightSum);
    return result;
}

// Cx, waveform and error of a result are those of its own V0, L, R.
void ExpectFinished(const Search& s, const Result& r) {
    EXPECT_EQ(r.Cx, (s.chargeVoltage - r.V0) * s.sourceCapacitance / r.V0);
    std::vector<double> expected(Count, Untouched);
    SimulateDischarge(expected.data(), s.measuredCount, s.dischargeIndex, s.sourceCapacitance, s.sourceResistance,
                      r.V0, r.L, r.R, s.sampleRate);
    EXPECT_EQ(r.waveform, expected);
    EXPECT_EQ(r.error, Residual(s, r.waveform));
}

void ExpectSameResult(const Result& a, const Result& b) {
    EXPECT_EQ(a.V0, b.V0);
    EXPECT_EQ(a.L, b.L);
    EXPECT_EQ(a.R, b.R);
    EXPECT_EQ(a.iterations, b.iterations);
    EXPECT_EQ(a.error, b.error);
}

TEST(SimplexFitTest, RecoversTheCoilOfANoiselessRecord) {
    struct Case {
        const char* name;
        double V0, L, R;
        int decimationStep;
    };
    const Case cases[] = {
        {"below on all three", 760.0, 92e-6, 0.46, 1},
        {"mixed directions", 840.0, 108e-6, 0.54, 1},
        {"strided error", 760.0, 108e-6, 0.46, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Search s;
        s.initialV0 = c.V0;
        s.initialL = c.L;
        s.initialR = c.R;
        s.decimationStep = c.decimationStep;
        const Result r = RunSearch(s);
        EXPECT_NEAR(r.V0, TrueV0, TrueV0 * 1e-4);
        EXPECT_NEAR(r.L, TrueL, TrueL * 1e-4);
        EXPECT_NEAR(r.R, TrueR, TrueR * 1e-2);
        EXPECT_GT(r.iterations, 0);
        EXPECT_LT(r.iterations, s.iterationLimit) << "a converged search ends at the collapse test";
        EXPECT_EQ(r.status, SearchStatus::Collapsed);
        EXPECT_LT(r.error, 1e-3);
        // The reported error is the plain full-window residual, whatever the stride.
        ExpectFinished(s, r);
    }
}

TEST(SimplexFitTest, ZeroIterationsReportTheBestInitialVertex) {
    Search s;
    s.iterationLimit = 0;
    const Result r = RunSearch(s);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.status, SearchStatus::IterationLimit);

    const double vertices[4][3] = {{s.initialV0, s.initialL, s.initialR},
                                   {s.initialV0 * s.multiplierV0, s.initialL, s.initialR},
                                   {s.initialV0, s.initialL * s.multiplierL, s.initialR},
                                   {s.initialV0, s.initialL, s.initialR * s.multiplierR}};
    int best = 0;
    double bestError = std::numeric_limits<double>::infinity();
    for (int j = 0; j < 4; ++j) {
        double e = 0.0;
        EvaluateFitError(e, s.measured.data(), s.weights.data(), Count, WindowStart, Trough, 1, Discharge,
                         s.weightSum, Cs, R0, vertices[j][0], vertices[j][1], vertices[j][2], Rate);
        if (e < bestError) {
            bestError = e;
            best = j;
        }
    }
    ASSERT_NE(best, 0) << "the fixture should make a scaled vertex the best";
    EXPECT_EQ(r.V0, vertices[best][0]);
    EXPECT_EQ(r.L, vertices[best][1]);
    EXPECT_EQ(r.R, vertices[best][2]);
    ExpectFinished(s, r);
}

TEST(SimplexFitTest, RefusedInputsLeaveTheStartingPointAndTheWaveform) {
    struct Case {
        const char* name;
        std::function<void(Search&)> spoil;
    };
    const Case cases[] = {
        {"no samples", [](Search& s) { s.measuredCount = 0; }},
        {"negative iteration limit", [](Search& s) { s.iterationLimit = -1; }},
        {"discharge index negative", [](Search& s) { s.dischargeIndex = -1; }},
        {"discharge index at count", [](Search& s) { s.dischargeIndex = Count; }},
        {"window before discharge", [](Search& s) { s.windowStart = Discharge - 1; }},
        {"window start at count", [](Search& s) { s.windowStart = Count; }},
        {"steep end before window", [](Search& s) { s.steepEndIndex = WindowStart - 1; }},
        {"steep end beyond trough", [](Search& s) { s.steepEndIndex = Trough + 1; }},
        {"steep end at count", [](Search& s) { s.steepEndIndex = s.troughIndex = Count; }},
        {"trough at count", [](Search& s) { s.troughIndex = Count; }},
        {"weight sum zero", [](Search& s) { s.weightSum = 0.0; }},
        {"weight sum NaN", [](Search& s) { s.weightSum = NaN; }},
        {"sample rate zero", [](Search& s) { s.sampleRate = 0.0; }},
        {"charge voltage zero", [](Search& s) { s.chargeVoltage = 0.0; }},
        {"source capacitance negative", [](Search& s) { s.sourceCapacitance = -Cs; }},
        {"source resistance zero", [](Search& s) { s.sourceResistance = 0.0; }},
        {"multiplier L zero", [](Search& s) { s.multiplierL = 0.0; }},
        {"reflection zero", [](Search& s) { s.reflection = 0.0; }},
        {"shrink 10", [](Search& s) { s.shrink = 10.0; }},
        {"step limit R zero", [](Search& s) { s.stepLimitR = 0.0; }},
        {"volume exponent 0.5", [](Search& s) { s.volumeExponent = 0.5; }},
        {"volume exponent -11", [](Search& s) { s.volumeExponent = -11.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Search s;
        s.initialL = 0.0;  // reported as passed, not as its stand-in 0.001
        s.initialR = -2.0;
        c.spoil(s);
        const Result r = RunSearch(s);
        EXPECT_EQ(r.V0, s.initialV0);
        EXPECT_EQ(r.L, 0.0);
        EXPECT_EQ(r.R, -2.0);
        EXPECT_EQ(r.Cx, 0.0);
        EXPECT_EQ(r.error, 0.0);
        EXPECT_EQ(r.iterations, 0);
        EXPECT_EQ(r.status, SearchStatus::Refused);
        EXPECT_TRUE(std::all_of(r.waveform.begin(), r.waveform.end(), [](double v) { return v == Untouched; }));
    }
}

// An earlier estimate that overflowed is refused like any other unusable input.
TEST(SimplexFitTest, ANonFiniteStartIsRefused) {
    const double inf = std::numeric_limits<double>::infinity();
    for (int coordinate = 0; coordinate < 3; ++coordinate) {
        for (double bad : {NaN, inf, -inf}) {
            SCOPED_TRACE(testing::Message() << "coordinate " << coordinate << " = " << bad);
            Search s;
            (coordinate == 0 ? s.initialV0 : coordinate == 1 ? s.initialL : s.initialR) = bad;
            const Result r = RunSearch(s);
            EXPECT_EQ(r.iterations, 0);
            EXPECT_EQ(r.status, SearchStatus::Refused);
            EXPECT_EQ(r.Cx, 0.0);
            EXPECT_EQ(r.error, 0.0);
            EXPECT_TRUE(std::all_of(r.waveform.begin(), r.waveform.end(), [](double v) { return v == Untouched; }));
        }
    }
}

TEST(SimplexFitTest, EdgesOfTheAcceptedRangesAreSearched) {
    struct Case {
        const char* name;
        std::function<void(Search&)> set;
    };
    const Case cases[] = {
        {"contraction coefficient is not checked", [](Search& s) { s.contraction = 10.0; }},
        {"shrink just below 10", [](Search& s) { s.shrink = 9.99; }},
        {"volume exponent 0", [](Search& s) { s.volumeExponent = 0.0; }},
        {"whole range in one sample", [](Search& s) { s.windowStart = s.steepEndIndex = s.troughIndex = Discharge; }},
        {"window ends at the last sample", [](Search& s) { s.troughIndex = Count - 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Search s;
        s.iterationLimit = 20;
        c.set(s);
        const Result r = RunSearch(s);
        EXPECT_GT(r.iterations, 0);
        ExpectFinished(s, r);
    }
}

TEST(SimplexFitTest, NonPositiveStartingCoordinatesAreReplaced) {
    struct Case {
        const char* name;
        double passed[3];
        double replaced[3];
    };
    const Case cases[] = {
        {"L zero", {760.0, 0.0, 0.46}, {760.0, 0.001, 0.46}},
        {"V0 zero", {0.0, 108e-6, 0.46}, {1.0, 108e-6, 0.46}},
        {"L negative", {760.0, -1e-6, 0.46}, {760.0, 0.001, 0.46}},
        {"R zero", {760.0, 108e-6, 0.0}, {760.0, 108e-6, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Search s;
        s.iterationLimit = 30;
        s.initialV0 = c.passed[0];
        s.initialL = c.passed[1];
        s.initialR = c.passed[2];
        const Result fromPassed = RunSearch(s);
        s.initialV0 = c.replaced[0];
        s.initialL = c.replaced[1];
        s.initialR = c.replaced[2];
        const Result fromReplaced = RunSearch(s);
        EXPECT_GT(fromPassed.iterations, 0);
        ExpectSameResult(fromPassed, fromReplaced);
    }
}

TEST(SimplexFitTest, PenaltyKeepsV0NearTheChargeVoltage) {
    // The record's own V0 lies far above what the charge voltage allows.
    Search s;
    s.chargeVoltage = 700.0;
    s.initialV0 = 690.0;
    const Result r = RunSearch(s);
    EXPECT_LE(r.V0, 700.0 * 1.01);
    EXPECT_GT(r.V0, 600.0);
    ExpectFinished(s, r);
}

// With a window of the one sample at the discharge index the model value
// there is V0 itself, so the error is (V0 - c)^2 times the penalty. From
// (100, L, R) with multipliers (0.5, 0.9, 1.08) the worst vertex is the one at
// V0 = 50, the centroid lies at V0 = 100 and d at V0 = 50: the first iteration
// reflects to 140, expands to 190 and line-searches along m + t d, trial
// sigma at t = (sigma + 1) * 0.8 + 1, V0 = 100 + 50 t.
TEST(SimplexFitTest, ExpansionLineSearchFollowsItsStepRule) {
    struct Case {
        const char* name;
        double c;  // measured value at the discharge index
        double stepLimitV0;
        double t;  // of the best point
    };
    const Case cases[] = {
        // sigma 1, 3, 7, 15 improve; 31 (V0 1430) and 23 (1110) are penalised;
        // 19 (950) improves, 21 (1030) is penalised, 20 (990) is worse.
        {"doubles, then halves back and forth", 900.0, 32.5, 17.0},
        // 15 (790) fails; 11, 9, 8, 7.5 fail; the ninth trial, 7.25 (480), improves.
        {"the ninth trial counts", 480.0, 32.5, (7.25 + 1.0) * 0.8 + 1.0},
        // 1 (230) fails, 0.5 (210) improves, 0.75 (220) fails: the next step,
        // 0.125, is below 0.2.
        {"ends when the step falls below 0.2", 205.0, 32.5, 2.2},
        // 1 (230), 0.5 (210) and 0.25 (200) fail; below 0.2 the search stops
        // before the closer trials 0.125 ... would be scored.
        {"no trial improves", 193.0, 32.5, 1.8},
        // 9 (550) scores exactly as 7 (470) did: not an improvement, so 8 (510) follows.
        {"an equal trial is a failure", 510.0, 32.5, (8.0 + 1.0) * 0.8 + 1.0},
        // Relative steps are t / 2: 15 (t = 13.8) exceeds 5 and ends the search.
        {"ends at the step limit", 900.0, 5.0, 7.4},
        // e at t = 1.8 exceeds 0.5 by s = 1.8 and is moved back; the first trial
        // lies beyond the limit, so the moved expansion is the result.
        {"pulled-back expansion", 900.0, 0.5, 1.0 + 0.8 / 1.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Search s;
        s.measured[Discharge] = c.c;
        std::fill(s.weights.begin(), s.weights.end(), 0.0);
        s.weights[Discharge] = 1.0;
        s.weightSum = 1.0;
        s.windowStart = s.steepEndIndex = s.troughIndex = Discharge;
        s.initialV0 = 100.0;
        s.initialL = 1e-4;
        s.initialR = 0.5;
        s.multiplierV0 = 0.5;
        s.stepLimitV0 = c.stepLimitV0;
        s.iterationLimit = 1;
        const Result r = RunSearch(s);

        const double mL = (s.initialL + s.initialL * s.multiplierL + s.initialL) / 3.0;
        const double mR = (s.initialR + s.initialR + s.initialR * s.multiplierR) / 3.0;
        EXPECT_DOUBLE_EQ(r.V0, 100.0 + c.t * 50.0);
        EXPECT_DOUBLE_EQ(r.L, mL + c.t * (mL - s.initialL));
        EXPECT_DOUBLE_EQ(r.R, mR + c.t * (mR - s.initialR));
        ExpectFinished(s, r);
    }
}

TEST(PenaltyFactorTest, StepsUpAboveTheChargeVoltage) {
    struct Case {
        const char* name;
        double V0;
        double factor;
    };
    const Case cases[] = {
        {"below", 999.0, 1.0},
        {"at the charge voltage", 1000.0, 1.0},
        {"just above", 1005.0, 100.5},
        {"at the bound", 1010.0, 101.0},
        {"beyond the bound", 1020.0, 1e10},
        {"NaN", NaN, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DOUBLE_EQ(PenaltyFactor(c.V0, 1000.0, 1000.0 * 1.01), c.factor);
    }
}

TEST(SimplexFitTest, CollapseEndsTheSearchInItsTenthIteration) {
    // With p = 1 the threshold V0 * L * R dwarfs any simplex around the start.
    Search s;
    s.volumeExponent = 0.0;
    const Result collapsed = RunSearch(s);
    EXPECT_EQ(collapsed.iterations, 10);
    EXPECT_EQ(collapsed.status, SearchStatus::Collapsed);
    ExpectFinished(s, collapsed);

    // The tenth iteration takes no step: the point is that of nine steps.
    s.volumeExponent = -10.0;
    s.iterationLimit = 9;
    const Result nineSteps = RunSearch(s);
    EXPECT_EQ(nineSteps.iterations, 9);
    EXPECT_EQ(nineSteps.status, SearchStatus::IterationLimit);
    EXPECT_EQ(collapsed.V0, nineSteps.V0);
    EXPECT_EQ(collapsed.L, nineSteps.L);
    EXPECT_EQ(collapsed.R, nineSteps.R);
}

TEST(SimplexFitTest, SearchThatNeverCollapsesUsesEveryIteration) {
    for (int limit : {1, 20, 60}) {
        SCOPED_TRACE(limit);
        Search s;
        s.iterationLimit = limit;
        const Result r = RunSearch(s);
        EXPECT_EQ(r.iterations, limit);
        EXPECT_EQ(r.status, SearchStatus::IterationLimit);
    }
}

// Where every candidate scores the same the step taken is fixed by the
// comparisons alone, and the collapse test shows which. Multipliers 2 make
// the initial volume V0 L R / 6; with p = 0.1 the threshold is V0 L R / 1000.
TEST(SimplexFitTest, EqualAndNaNErrorsFollowTheOrdinaryComparisons) {
    struct Case {
        const char* name;
        double weight;
        int iterations;
    };
    const Case cases[] = {
        // Zero weights: every error is 0, so fr = f3 and each reflection is
        // accepted, scaling the volume by 0.8: 0.8^23 <= 6e-3 first, in iteration
        // 24, and the tenth collapsed iteration is 33.
        {"equal errors reflect", 0.0, 33},
        // NaN weights: every error is NaN, so reflection leads to contraction and
        // contraction to shrink, scaling the volume by 1/8: 8^-3 <= 6e-3 first in
        // iteration 4, and the tenth collapsed iteration is 13.
        {"NaN errors shrink", NaN, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Search s;
        std::fill(s.weights.begin(), s.weights.end(), c.weight);
        s.weightSum = 1.0;
        s.multiplierV0 = s.multiplierL = s.multiplierR = 2.0;
        s.volumeExponent = -1.0;
        const Result r = RunSearch(s);
        EXPECT_EQ(r.iterations, c.iterations);
        // The first vertex stays the best throughout.
        EXPECT_EQ(r.V0, s.initialV0);
        EXPECT_EQ(r.L, s.initialL);
        EXPECT_EQ(r.R, s.initialR);
    }
}

TEST(SimplexVolumeTest, IsOneSixthOfTheDeterminantMagnitude) {
    struct Case {
        const char* name;
        double x1[3], x2[3], x3[3], x4[3];
        double volume;
    };
    const Case cases[] = {
        {"unit corner", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 1.0 / 6.0},
        {"translated and scaled", {5, 7, 9}, {7, 7, 9}, {5, 10, 9}, {5, 7, 13}, 4.0},
        // Rows (1, 2, 3), (4, 5, 6), (7, 8, 10): 1*2 - 2*(-2) + 3*(-3) = -3.
        {"general, negative orientation", {1, 1, 1}, {2, 3, 4}, {5, 6, 7}, {8, 9, 11}, 0.5},
        {"coplanar", {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, 0.0},
        {"coincident", {3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {3, 3, 3}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Simplex simplex{SimplexVertex{c.x1[0], c.x1[1], c.x1[2], 4.0},
                              SimplexVertex{c.x2[0], c.x2[1], c.x2[2], 3.0},
                              SimplexVertex{c.x3[0], c.x3[1], c.x3[2], 2.0},
                              SimplexVertex{c.x4[0], c.x4[1], c.x4[2], 1.0}};
        EXPECT_DOUBLE_EQ(SimplexVolume(simplex), c.volume);
    }
}

TEST(SortSimplexTest, OrdersByErrorKeepingTiesAndNaNInPlace) {
    struct Case {
        const char* name;
        double errors[4];
        int order[4];  // input positions in the sorted simplex
    };
    const Case cases[] = {
        {"sorted", {1, 2, 3, 4}, {0, 1, 2, 3}},
        {"reversed", {4, 3, 2, 1}, {3, 2, 1, 0}},
        {"ties keep their order", {2, 1, 2, 1}, {1, 3, 0, 2}},
        {"all equal", {5, 5, 5, 5}, {0, 1, 2, 3}},
        {"NaN first never moves", {NaN, 3, 2, 1}, {0, 3, 2, 1}},
        {"NaN blocks the pass", {2, 1, NaN, 0}, {1, 0, 2, 3}},
        {"infinity last", {INFINITY, 1, -INFINITY, 0}, {2, 3, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Simplex simplex;
        for (int j = 0; j < 4; ++j) simplex[j] = {static_cast<double>(j), 0.0, 0.0, c.errors[j]};
        SortSimplex(simplex);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(simplex[j].V0, c.order[j]) << "position " << j;
    }
}

}  // namespace
}  // namespace coilfit
