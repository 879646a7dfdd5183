/*
 * Checks how BuildFitWeights turns the mask, window and settings of one AnalysisWorkspace into a
 * weight for each sample, their sum and a count. The fixture sets up a usable workspace, a test
 * changes the fields it is about, calls the function and reads the results from the same
 * workspace. Weights rise as a squared ramp from 0 at windowStart to 1 at troughIndex. A window
 * that is usable but holds no weight gives sum 0, while an unusable one leaves the sum at -1.
 */
#include "conditioning/fit_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace coilfit {
namespace {

// A built mask of 300 samples, all usable, and a window of 10 .. 20.
class FitWeights : public ::testing::Test {
protected:
    // Also called again by the stride test between its cases, so it sets every input that the
    // tests change through it.
    void SetUp() override {
        std::fill(w.weight.quietMask, w.weight.quietMask + 300, 1);
        w.weight.quietMaskCount = 300;
        w.conditioning.windowStart = 10;
        w.conditioning.troughIndex = 20;
        w.settings.dischargeIndex = 0;
        w.settings.decimationStep = 1;
    }
    // Copies the whole buffer and not just the 300 masked samples, so a stray weight beyond them
    // is found too.
    std::vector<double> Weights() const { return {w.weight.weights, w.weight.weights + MaxSamples}; }
    // (i - 10) / 10 squared: the ramp of the 10 .. 20 window.
    static double Ramp(int i) { return (static_cast<double>(i - 10) / 10.0) * (static_cast<double>(i - 10) / 10.0); }

    AnalysisWorkspace w;
};

TEST_F(FitWeights, QuadraticRampOverTheWindow) {
    BuildFitWeights(w);
    const std::vector<double> weights = Weights();
    double sum = 0.0;
    for (int i = 0; i < MaxSamples; ++i) {
        const double expected = i >= 10 && i <= 20 ? Ramp(i) : 0.0;
        ASSERT_EQ(weights[static_cast<std::size_t>(i)], expected) << "i = " << i;
        // Added in ascending order like the indices, since the exact comparison with weightSum
        // below depends on the order of rounding.
        sum += expected;
    }
    EXPECT_EQ(weights[10], 0.0);
    EXPECT_EQ(weights[20], 1.0);
    EXPECT_EQ(w.weight.weightSum, sum);
    EXPECT_DOUBLE_EQ(w.weight.weightSum, 3.85);  // (0 + 1 + 4 + ... + 100) / 100
    EXPECT_EQ(w.weight.weightCount, 300);
}

TEST_F(FitWeights, SteepSamplesWeighNothing) {
    w.weight.quietMask[15] = 0;
    w.weight.quietMask[20] = 0;
    BuildFitWeights(w);
    EXPECT_EQ(w.weight.weights[15], 0.0);
    EXPECT_EQ(w.weight.weights[20], 0.0);
    EXPECT_EQ(w.weight.weights[16], Ramp(16));
    // Masking sample 15 takes away (5 / 10) squared = 0.25 and masking the trough takes away 1,
    // which leaves 2.6. The other samples keep their weights: the ramp is not rescaled.
    EXPECT_DOUBLE_EQ(w.weight.weightSum, 3.85 - 0.25 - 1.0);
}

TEST_F(FitWeights, DischargeAfterTroughGivesZeroSum) {
    // 21 is the first index after the trough and 299 the last one in the mask. INT_MAX would
    // overflow if a stride were added to it.
    for (int discharge : {21, 299, INT_MAX}) {
        SCOPED_TRACE(discharge);
        w.settings.dischargeIndex = discharge;
        BuildFitWeights(w);
        EXPECT_EQ(w.weight.weightSum, 0.0);
        // The count is still 300, which tells this valid but empty result from a refused window,
        // where it is 0.
        EXPECT_EQ(w.weight.weightCount, 300);
        const std::vector<double> weights = Weights();
        EXPECT_TRUE(std::all_of(weights.begin(), weights.end(), [](double v) { return v == 0.0; }));
    }
}

TEST_F(FitWeights, DischargeInsideWindowStartsTheWeights) {
    w.settings.dischargeIndex = 15;
    BuildFitWeights(w);
    // The ramp is still measured from the window start at 10, so sample 15 begins at 0.25 and not
    // at 0.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(w.weight.weights[i], i >= 15 && i <= 20 ? Ramp(i) : 0.0) << "i = " << i;
}

// Only the grid dischargeIndex + j * stride is weighted, however far below the
// window it starts. INT_MIN lies on the grid of 2 for a stride of 50.
TEST_F(FitWeights, StrideGridFromDischargeIndex) {
    struct Case {
        const char* name;
        int discharge, step, windowStart, trough;
        std::vector<int> weighted;  // the non-zero weights; a grid sample at windowStart weighs 0
    };
    // From 3 in steps of 4 the grid runs 3, 7, 11, 15, 19, and the first three weights fall on 11,
    // 15 and 19. From INT_MIN in steps of 50 it passes through 2, because 2147483648 leaves 48
    // when divided by 50, so it has to match the case that starts at 2.
    const Case cases[] = {
        {"grid from below the window", 3, 4, 10, 20, {11, 15, 19}},
        {"grid from the window start", 10, 4, 10, 20, {14, 18}},
        {"step 0 compares every sample", 3, 0, 10, 13, {11, 12, 13}},
        {"negative step compares every sample", 3, -7, 10, 13, {11, 12, 13}},
        {"step above 50 is 50", 0, 1000, 10, 200, {50, 100, 150, 200}},
        {"most negative discharge index", INT_MIN, 50, 10, 200, {52, 102, 152}},
        {"its grid twin", 2, 50, 10, 200, {52, 102, 152}},
        {"step 50 from the trough's neighbour", 149, 50, 10, 200, {149, 199}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset clears the results of the previous case and goes first, so that SetUp can fill the
        // mask again afterwards.
        Reset(w.weight);
        SetUp();
        w.settings.dischargeIndex = c.discharge;
        w.settings.decimationStep = c.step;
        w.conditioning.windowStart = c.windowStart;
        w.conditioning.troughIndex = c.trough;
        BuildFitWeights(w);
        std::vector<int> weighted;
        double sum = 0.0;
        for (int i = 0; i < MaxSamples; ++i) {
            if (w.weight.weights[i] != 0.0) weighted.push_back(i);
            sum += w.weight.weights[i];
        }
        EXPECT_EQ(weighted, c.weighted);
        EXPECT_EQ(w.weight.weightSum, sum);
        const double span = c.trough - c.windowStart;
        for (int i : c.weighted) {
            // Divided first and squared afterwards; another order could round differently and fail
            // the exact comparison.
            const double r = (i - c.windowStart) / span;
            EXPECT_EQ(w.weight.weights[i], r * r) << "i = " << i;
        }
    }
}

TEST_F(FitWeights, UnusableWindowLeavesResetValues) {
    struct Case {
        const char* name;
        int windowStart, trough, maskCount;
    };
    // Valid indices end at maskCount - 1, so a trough at 300 is already outside a mask of 300. A
    // window of one sample is refused because its span of 0 would be the divisor of the ramp.
    const Case cases[] = {
        {"mask not built", 10, 20, 0},
        {"negative window start", -1, 20, 300},
        {"negative trough", 10, -1, 300},
        {"start after trough", 21, 20, 300},
        {"single-sample window", 20, 20, 300},
        {"no onset and no peak", 0, 0, 300},
        {"trough at the mask count", 10, 300, 300},
        {"start at the mask count", 300, 300, 300},
        {"mask count beyond the buffers", 10, 20, MaxSamples + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(w.weight);
        // The whole mask is set to 1, so a refusal can only come from the count or the window and
        // not from masked samples.
        std::fill(w.weight.quietMask, w.weight.quietMask + MaxSamples, 1);
        w.weight.quietMaskCount = c.maskCount;
        w.conditioning.windowStart = c.windowStart;
        w.conditioning.troughIndex = c.trough;
        BuildFitWeights(w);
        // Weights are squares and can't add up to a negative number, so -1 can't be mistaken for a
        // real sum.
        EXPECT_EQ(w.weight.weightSum, -1.0);
        EXPECT_EQ(w.weight.weightCount, 0);
        const std::vector<double> weights = Weights();
        EXPECT_TRUE(std::all_of(weights.begin(), weights.end(), [](double v) { return v == 0.0; }));
    }
}

}  // namespace
}  // namespace coilfit
